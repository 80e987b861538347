// Writes valid encodings as seed inputs for the fuzz targets: <folder>/<target>/<n>.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "kbmMWBinaryStreamFormat.h"
#include "kbmMWMessage.h"
#include "kbmMemTable.h"

namespace {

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

std::vector<TBytes> MessageSeeds() {
  const TVariantArray every{Variant(),
                            Variant::Null(),
                            Variant(true),
                            Variant(-5),
                            Variant(std::int64_t{1} << 40),
                            Variant(2.5),
                            Variant("Прокатайте карту гостя"),
                            Variant(TDateTime{46000.5}),
                            Variant(TBytes{1, 2, 3}),
                            Variant(TVariantArray{Variant(1), Variant(TVariantArray{})})};
  std::vector<TBytes> seeds;
  for (const Variant& value : every)
    seeds.push_back(EncodeVariant(value));
  seeds.push_back(EncodeVariant(Variant(every)));
  seeds.push_back(EncodeRequest({"VORMEX_QUERYSERVICE",
                                 "kbmMW_1.0",
                                 "GET_VIPCUSTOMERBYCARDDATA",
                                 {"user", "password", "token"},
                                 {Variant("1234567890")}}));
  seeds.push_back(EncodeRequest({"S", "V", "F", {}, every}));
  seeds.push_back(EncodeAnswer({true, Variant("OK"), "", TBytes{9, 8, 7}}));
  seeds.push_back(EncodeAnswer({false, Variant(), "Connection lost.", {}}));
  return seeds;
}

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
  table.LoadContent(
      {{{"I", TFieldType::ftInteger, 0, true},
        {"L", TFieldType::ftLargeint},
        {"B", TFieldType::ftBoolean},
        {"F", TFieldType::ftFloat},
        {"D", TFieldType::ftDate},
        {"T", TFieldType::ftTime},
        {"DT", TFieldType::ftDateTime},
        {"M", TFieldType::ftMemo}},
       {{Variant(1), Variant(std::int64_t{-2}), Variant(true), Variant(0.5), Variant(TDateTime{1}),
         Variant(TDateTime{0.25}), Variant(TDateTime{2.5}), Variant("memo")}}});
  seeds.push_back(format.Encode(table));
  table.LoadContent({{{"EMPTY", TFieldType::ftString, 10}}, {}});
  seeds.push_back(format.Encode(table));
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_fuzz_seeds <folder>\n";
    return 2;
  }
  try {
    const std::filesystem::path folder = argv[1];
    WriteSeeds(folder / "fuzz_message", MessageSeeds());
    WriteSeeds(folder / "fuzz_binary_stream_format", TableSeeds());
  } catch (const std::exception& e) {
    std::cerr << e.what() << '\n';
    return 1;
  }
  return 0;
}
