// Settings files of sections and name=value lines, read and written key by key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Classes.h"

// An ini file on disk. Creating the object opens nothing; every read looks at the file as it is
// now, and every write edits one line of it and replaces the whole file atomically (a temporary
// file in the same folder, flushed to disk, renamed over the old one), so a crash leaves either
// the old or the new file, never a half-written one.
//
// File syntax: "[Section]" lines open sections; "name=value" lines are keys; names and values
// are taken without the blanks around them. Lines starting with ";" or "#", blank lines and any
// other line are kept as they are. Section and key names match regardless of ASCII letter case;
// the first of duplicate sections or keys counts. Text is UTF-8 (a leading byte order mark is
// kept). A write changes only the line of its key: a missing key is added after the last entry
// of its section, a missing section at the end of the file, a missing file is created; every
// other byte of the file stays as it was.
//
// Not thread-safe: one object is used by one thread at a time.
class TIniFile : public TObject {
 public:
  // A string value is read up to this many characters (UTF-16 units, as the profile functions
  // count them); the rest is cut off.
  static constexpr std::size_t MaxValueLength = 2047;

  explicit TIniFile(std::string fileName);
  ~TIniFile() override;

  const std::string& FileName() const { return FFileName; }

  // When set, a file that a write creates is readable and writable by its owner only (for files
  // that hold passwords). An existing file always keeps its mode.
  bool OwnerOnly() const { return FOwnerOnly; }
  void SetOwnerOnly(bool ownerOnly) { FOwnerOnly = ownerOnly; }

  // Missing file, section or key gives the default; a present key with an empty value gives "".
  std::string ReadString(std::string_view Section, std::string_view Ident,
                         std::string_view Default) const;
  // The key's text as a 32-bit signed integer: optional blanks and sign, decimal digits, or
  // hexadecimal digits after "0x"/"0X" or "$". Text that does not convert gives the default.
  std::int32_t ReadInteger(std::string_view Section, std::string_view Ident,
                           std::int32_t Default) const;
  // An integer key: 0 is False, any other number True; text that is no number gives the default.
  bool ReadBool(std::string_view Section, std::string_view Ident, bool Default) const;

  // Writes one key. A refused write raises EIniFileException "Unable to write to <path>" and
  // leaves the file as it was. Names and values that cannot stand in one line (line breaks,
  // a "=" or a leading "[" in a key, a "]" in a section name) raise EIniFileException as well.
  void WriteString(std::string_view Section, std::string_view Ident, std::string_view Value);
  void WriteInteger(std::string_view Section, std::string_view Ident, std::int32_t Value);
  void WriteBool(std::string_view Section, std::string_view Ident, bool Value);

  // Fills the list with the key names of the section, in file order (emptied first).
  void ReadSection(std::string_view Section, TStringList& Strings) const;
  // Fills the list with the section names, in file order (emptied first).
  void ReadSections(TStringList& Strings) const;
  // Fills the list with "name=value" for every key of the section, in file order (emptied
  // first); each value is read as ReadString reads it.
  void ReadSectionValues(std::string_view Section, TStringList& Strings) const;

  bool SectionExists(std::string_view Section) const;
  bool ValueExists(std::string_view Section, std::string_view Ident) const;

  // Removes the section with all its lines; a missing section changes nothing.
  void EraseSection(std::string_view Section);
  // Removes the key's line; a missing key changes nothing.
  void DeleteKey(std::string_view Section, std::string_view Ident);

  // Every write already reaches the disk, so there is nothing left to flush.
  void UpdateFile() {}

 private:
  std::string FFileName;
  bool FOwnerOnly = false;
};
