// Writes valid encodings as seed inputs for the fuzz targets: <folder>/<target>/<n>.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "SampleValues.h"
#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWMessage.h"
#include "kbmMWStreamFormat.h"
#include "kbmMemTable.h"

namespace {

// Writes each seed to its own file, named by its index (0, 1, 2 and so on), in the given folder,
// creating the folder and its parents and truncating any file of the same name. If the file cannot
// be opened, the write does nothing and leaves the stream failed. So the check after the write
// turns both a failed open and a failed write into an Exception that names the file.
void WriteSeeds(const std::filesystem::path& folder, const std::vector<TBytes>& seeds) {
  std::filesystem::create_directories(folder);
  for (std::size_t i = 0; i < seeds.size(); ++i) {
    std::ofstream file(folder / std::to_string(i), std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(seeds[i].data()),
               static_cast<std::streamsize>(seeds[i].size()));
    if (!file)
      throw Exception("Cannot write " + (folder / std::to_string(i)).string());
  }
}

// Seeds for the message target: one encoded variant per sample kind, the whole sample array as one
// variant, two requests and two answers. Together they cover variants, requests and answers, the
// three decoders MessageFuzz picks among.
std::vector<TBytes> MessageSeeds() {
  const TVariantArray every = memtable_test::EveryKind();
  std::vector<TBytes> seeds;
  for (const Variant& value : every)
    seeds.push_back(EncodeVariant(value));
  seeds.push_back(EncodeVariant(Variant(every)));
  seeds.push_back(EncodeRequest({"VORMEX_QUERYSERVICE",
                                 "kbmMW_1.0",
                                 "GET_VIPCUSTOMERBYCARDDATA",
                                 {"user", "password", "token"},
                                 {Variant("1234567890")}}));
  // A request with short names, an empty list where the first request has user, password and
  // token, and every sample kind as its arguments.
  seeds.push_back(EncodeRequest({"S", "V", "F", {}, every}));
  // One successful answer carrying a byte payload, and one failed answer carrying only its error
  // text.
  seeds.push_back(EncodeAnswer({true, Variant("OK"), "", TBytes{9, 8, 7}}));
  seeds.push_back(EncodeAnswer({false, Variant(), "Connection lost.", {}}));
  return seeds;
}

// Seeds for the binary stream format target: Cyrillic text with nulls and a blob, then every field
// type, then field definitions with no records, each encoded from the same table object after
// loading new content.
std::vector<TBytes> TableSeeds() {
  TkbmMWBinaryStreamFormat format(nullptr);
  std::vector<TBytes> seeds;
  TkbmMemTable table(nullptr);
  table.LoadContent({{{"NAME", TFieldType::ftString, 50},
                      {"BENEFITNAME", TFieldType::ftString, 50},
                      {"ISVIP", TFieldType::ftSmallint},
                      {"PHOTO", TFieldType::ftBlob}},
                     {{Variant("Иванов"), Variant("Скидка"), Variant(1), Variant(TBytes{1, 2})},
                      {Variant("B"), Variant::Null(), Variant(0), Variant::Null()}}});
  seeds.push_back(format.Encode(table));
  table.LoadContent({memtable_test::AllTypes(), memtable_test::AllTypeRows()});
  seeds.push_back(format.Encode(table));
  table.LoadContent({{{"EMPTY", TFieldType::ftString, 10}}, {}});
  seeds.push_back(format.Encode(table));
  return seeds;
}

// Frames as FrameFuzz takes them: a byte choosing verification (1) and "ZIPPED" (2), then the
// frame. Among them answers in "ZIPPED" both compressed and sent as they are (a random photo).
std::vector<TBytes> FrameSeeds() {
  // A fixed seed makes the generator give the same photo bytes on every run, so the written seed
  // files do not change between runs.
  std::mt19937 random(16);
  TBytes photo(20000);
  for (auto& b : photo)
    b = static_cast<std::uint8_t>(random());
  const TBytes withPhoto = EncodeAnswer({true, Variant("OK"), "", photo});
  const TBytes withText = EncodeAnswer({true, Variant("OK"), "", TBytes(20000, 'a')});
  const TBytes request = EncodeRequest(
      {"VORMEX_QUERYSERVICE", "kbmMW_1.0", "GET_VIPCUSTOMERBYCARDDATA", {}, {Variant("1001")}});
  // The seeds are framed under the default limits, while FrameFuzz decodes them under its own
  // smaller ones.
  const TkbmMWTransportLimits limits;
  std::vector<TBytes> seeds;
  // Modes 0 to 3 cover both low bits in every combination. The bits above them stay zero, so
  // FrameFuzz computes split = size * 0 / 63 = 0, an empty first piece.
  for (const std::uint8_t mode : {0, 1, 2, 3}) {
    const auto format =
        (mode & 2) != 0 ? TkbmMWStreamFormatKind::Zipped : TkbmMWStreamFormatKind::Standard;
    for (const TBytes& message : {withPhoto, withText, request}) {
      TBytes seed{mode};
      const TBytes frame =
          kbmMWEncodeFrame(kbmMWEncodePayload(message, format), (mode & 1) != 0, limits);
      seed.insert(seed.end(), frame.begin(), frame.end());
      seeds.push_back(std::move(seed));
    }
  }
  return seeds;
}

}  // namespace

// Returns 2 on wrong usage, 1 with the error's text when a std::exception escapes, and 0 after all
// three corpora are written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_fuzz_seeds <folder>\n";
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    WriteSeeds(folder / "fuzz_message", MessageSeeds());
    WriteSeeds(folder / "fuzz_binary_stream_format", TableSeeds());
    WriteSeeds(folder / "fuzz_frame", FrameSeeds());
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
