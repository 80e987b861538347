#include "IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>

namespace {

constexpr std::string_view Utf8Bom = "\xEF\xBB\xBF";

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && IsBlank(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back()))
    text.remove_suffix(1);
  return text;
}

// One line of the file: its text and the line break that ended it ("" for a last line without).
struct Line {
  std::string text;
  std::string eol;
};

enum class LineKind { Section, Key, Other };

struct ParsedLine {
  LineKind kind = LineKind::Other;
  std::string_view name;   // section or key name, without blanks around
  std::string_view value;  // key value, without blanks around
};

ParsedLine Parse(const Line& line) {
  ParsedLine result;
  const std::string_view text = TrimBlanks(line.text);
  if (text.empty() || text.front() == ';' || text.front() == '#')
    return result;
  if (text.front() == '[') {
    std::string_view name = text.substr(1);
    if (const auto close = name.find(']'); close != std::string_view::npos)
      name = name.substr(0, close);
    result.kind = LineKind::Section;
    result.name = TrimBlanks(name);
    return result;
  }
  const auto equals = text.find('=');
  if (equals == std::string_view::npos)
    return result;
  result.kind = LineKind::Key;
  result.name = TrimBlanks(text.substr(0, equals));
  result.value = TrimBlanks(text.substr(equals + 1));
  return result;
}

// The file split into lines, each with its own line break, so that untouched lines are written
// back byte for byte.
struct Document {
  std::string bom;
  std::vector<Line> lines;

  // Line break for new lines: the one the file already uses, LF for a new file.
  std::string NewLine() const {
    for (const Line& line : lines)
      if (!line.eol.empty())
        return line.eol;
    return "\n";
  }

  std::string Content() const {
    std::string content = bom;
    for (const Line& line : lines)
      content += line.text + line.eol;
    return content;
  }
};

Document Split(std::string_view content) {
  Document doc;
  if (content.starts_with(Utf8Bom)) {
    doc.bom = Utf8Bom;
    content.remove_prefix(Utf8Bom.size());
  }
  std::size_t pos = 0;
  while (pos < content.size()) {
    const auto brk = content.find_first_of("\r\n", pos);
    Line line;
    if (brk == std::string_view::npos) {
      line.text = content.substr(pos);
      pos = content.size();
    } else {
      line.text = content.substr(pos, brk - pos);
      const bool crlf =
          content[brk] == '\r' && brk + 1 < content.size() && content[brk + 1] == '\n';
      line.eol = content.substr(brk, crlf ? 2 : 1);
      pos = brk + line.eol.size();
    }
    doc.lines.push_back(std::move(line));
  }
  return doc;
}

// An open file descriptor, closed when the object goes away.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : FFd(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() { Close(); }
  int Get() const { return FFd; }
  bool Close() {
    if (FFd < 0)
      return true;
    const bool ok = ::close(FFd) == 0;
    FFd = -1;
    return ok;
  }

 private:
  int FFd;
};

// Reads the whole file; nullopt when it is missing or cannot be read (no read rights, a folder
// or anything else that is no regular file under that name, a failing read).
std::optional<std::string> ReadContent(const std::string& path) {
  // Not blocking: a pipe under that name must not hold the program up.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  const FileDescriptor file(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
    return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0)
      return content;
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

// Lines [first, last) of a section: the lines after its heading up to the next heading.
struct SectionRange {
  std::size_t heading;
  std::size_t first;
  std::size_t last;
};

std::optional<SectionRange> FindSection(const Document& doc, std::string_view section) {
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    const ParsedLine parsed = Parse(doc.lines[i]);
    if (parsed.kind != LineKind::Section || !SameText(parsed.name, section))
      continue;
    std::size_t end = i + 1;
    while (end < doc.lines.size() && Parse(doc.lines[end]).kind != LineKind::Section)
      ++end;
    return SectionRange{i, i + 1, end};
  }
  return std::nullopt;
}

std::optional<std::size_t> FindKey(const Document& doc, const SectionRange& range,
                                   std::string_view ident) {
  for (std::size_t i = range.first; i < range.last; ++i) {
    const ParsedLine parsed = Parse(doc.lines[i]);
    if (parsed.kind == LineKind::Key && SameText(parsed.name, ident))
      return i;
  }
  return std::nullopt;
}

// Cuts a value after MaxValueLength UTF-16 units, never inside a UTF-8 sequence.
std::string LimitLength(std::string_view value) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < value.size()) {
    const auto lead = static_cast<unsigned char>(value[i]);
    std::size_t length = 1;
    std::size_t width = 1;
    if (lead >= 0xF0) {
      length = 4;
      width = 2;  // outside the basic plane: a surrogate pair
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    if (units + width > TIniFile::MaxValueLength)
      break;
    units += width;
    i = std::min(value.size(), i + length);
  }
  return std::string(value.substr(0, i));
}

// The process's file creation mask, read without changing it (umask() would).
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Umask:"))
      return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  if (slash == 0)
    return "/";
  return path.substr(0, slash);
}

// Replaces the file at path by content: a temporary file in the same folder, flushed to disk,
// then renamed over the target. False when the system refuses any step; the target is then as
// it was and no temporary file is left behind.
bool ReplaceFile(const std::string& path, std::string_view content, bool ownerOnly) {
  std::string target = path;
  struct stat existing {};
  bool exists = ::lstat(path.c_str(), &existing) == 0;
  if (exists && S_ISLNK(existing.st_mode)) {
    // Write through a symbolic link to the file it names instead of replacing the link.
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
      return false;
    target = resolved;
    exists = ::stat(target.c_str(), &existing) == 0;
  }
  if (exists) {
    if (!S_ISREG(existing.st_mode))
      return false;
    // A read-only file refuses writes whoever asks, as the read-only attribute does; root would
    // pass the access check, so the mode bits are looked at as well.
    if ((existing.st_mode & 0222) == 0 || ::access(target.c_str(), W_OK) != 0)
      return false;
  }

  const auto slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temporary = FolderOf(target) + "/." + base + ".XXXXXX";
  FileDescriptor fd(::mkstemp(temporary.data()));
  if (fd.Get() < 0)
    return false;

  const mode_t mode = exists      ? (existing.st_mode & 07777)
                      : ownerOnly ? mode_t{0600}
                                  : static_cast<mode_t>(0666 & ~CurrentUmask());
  bool ok = WriteAll(fd.Get(), content) && ::fchmod(fd.Get(), mode) == 0;
  if (ok && exists && (existing.st_uid != ::geteuid() || existing.st_gid != ::getegid())) {
    // Keep the owner of the file; only a privileged process can, and failing is harmless.
    [[maybe_unused]] const int ignored = ::fchown(fd.Get(), existing.st_uid, existing.st_gid);
  }
  ok = ok && ::fsync(fd.Get()) == 0;
  ok = fd.Close() && ok;
  ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // Make the rename itself durable.
  FileDescriptor folder(::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() >= 0)
    ::fsync(folder.Get());
  return true;
}

bool IsBlankOrComment(const Line& line) {
  const std::string_view text = TrimBlanks(line.text);
  return text.empty() || text.front() == ';' || text.front() == '#';
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

TIniFile::TIniFile(std::string fileName) : FFileName(std::move(fileName)) {}

TIniFile::~TIniFile() = default;

namespace {

// Loads the file for reading: a missing or unreadable file reads as an empty one.
Document LoadForRead(const std::string& path) {
  if (auto content = ReadContent(path))
    return Split(*content);
  return {};
}

[[noreturn]] void Refuse(const std::string& fileName, std::string_view reason = {}) {
  std::string message = Format("Unable to write to %s", fileName);
  if (!reason.empty())
    message += " (" + std::string(reason) + ")";
  throw EIniFileException(message);
}

// Loads the file for an edit. A file that exists but cannot be read is refused: writing it
// back would lose its other lines.
Document LoadForWrite(const std::string& path) {
  if (auto content = ReadContent(path))
    return Split(*content);
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0)
    Refuse(path);
  return {};
}

void CheckSectionName(const std::string& fileName, std::string_view section) {
  const std::string_view name = TrimBlanks(section);
  if (name.empty() || HasLineBreak(section) || name.find(']') != std::string_view::npos)
    Refuse(fileName, "invalid section name \"" + std::string(section) + "\"");
}

void CheckKeyName(const std::string& fileName, std::string_view ident) {
  const std::string_view name = TrimBlanks(ident);
  if (name.empty() || HasLineBreak(ident) || name.find('=') != std::string_view::npos ||
      name.front() == '[' || name.front() == ';' || name.front() == '#')
    Refuse(fileName, "invalid key name \"" + std::string(ident) + "\"");
}

// Gives the line before a position a line break if it has none (a last line without one).
void EndLineAt(Document& doc, std::size_t index, const std::string& newLine) {
  if (index < doc.lines.size() && doc.lines[index].eol.empty())
    doc.lines[index].eol = newLine;
}

}  // namespace

std::string TIniFile::ReadString(std::string_view Section, std::string_view Ident,
                                 std::string_view Default) const {
  const Document doc = LoadForRead(FFileName);
  if (const auto range = FindSection(doc, Section))
    if (const auto key = FindKey(doc, *range, Ident))
      return LimitLength(Parse(doc.lines[*key]).value);
  return LimitLength(Default);
}

std::int32_t TIniFile::ReadInteger(std::string_view Section, std::string_view Ident,
                                   std::int32_t Default) const {
  std::string text = ReadString(Section, Ident, "");
  // "0x1F" style hexadecimal is spelled "$1F" for the conversion.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    text = "$" + text.substr(2);
  return StrToIntDef(text, Default);
}

bool TIniFile::ReadBool(std::string_view Section, std::string_view Ident, bool Default) const {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(std::string_view Section, std::string_view Ident,
                           std::string_view Value) {
  CheckSectionName(FFileName, Section);
  CheckKeyName(FFileName, Ident);
  if (HasLineBreak(Value))
    Refuse(FFileName, "a value cannot hold a line break");

  Document doc = LoadForWrite(FFileName);
  const std::string newLine = doc.NewLine();
  const std::string entry = std::string(TrimBlanks(Ident)) + "=" + std::string(Value);
  if (const auto range = FindSection(doc, Section)) {
    if (const auto key = FindKey(doc, *range, Ident)) {
      // Keep the line's own spelling of the name and the blanks around "=".
      std::string& text = doc.lines[*key].text;
      std::size_t valueStart = text.find('=') + 1;
      while (valueStart < text.size() && IsBlank(text[valueStart]))
        ++valueStart;
      text = text.substr(0, valueStart) + std::string(Value);
    } else {
      // After the last entry of the section, before blank lines and comments that lead on to
      // the next section.
      std::size_t after = range->heading;
      for (std::size_t i = range->first; i < range->last; ++i)
        if (!IsBlankOrComment(doc.lines[i]))
          after = i;
      EndLineAt(doc, after, newLine);
      doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(after + 1),
                       Line{entry, newLine});
    }
  } else {
    if (!doc.lines.empty()) {
      EndLineAt(doc, doc.lines.size() - 1, newLine);
      if (!TrimBlanks(doc.lines.back().text).empty())
        doc.lines.push_back(Line{"", newLine});
    }
    doc.lines.push_back(Line{"[" + std::string(TrimBlanks(Section)) + "]", newLine});
    doc.lines.push_back(Line{entry, newLine});
  }
  if (!ReplaceFile(FFileName, doc.Content(), FOwnerOnly))
    Refuse(FFileName);
}

void TIniFile::WriteInteger(std::string_view Section, std::string_view Ident, std::int32_t Value) {
  WriteString(Section, Ident, IntToStr(Value));
}

void TIniFile::WriteBool(std::string_view Section, std::string_view Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

void TIniFile::ReadSection(std::string_view Section, TStringList& Strings) const {
  Strings.Clear();
  const Document doc = LoadForRead(FFileName);
  if (const auto range = FindSection(doc, Section))
    for (std::size_t i = range->first; i < range->last; ++i)
      if (const ParsedLine parsed = Parse(doc.lines[i]); parsed.kind == LineKind::Key)
        Strings.Add(std::string(parsed.name));
}

void TIniFile::ReadSections(TStringList& Strings) const {
  Strings.Clear();
  const Document doc = LoadForRead(FFileName);
  for (const Line& line : doc.lines)
    if (const ParsedLine parsed = Parse(line); parsed.kind == LineKind::Section)
      Strings.Add(std::string(parsed.name));
}

void TIniFile::ReadSectionValues(std::string_view Section, TStringList& Strings) const {
  Strings.Clear();
  const Document doc = LoadForRead(FFileName);
  const auto range = FindSection(doc, Section);
  if (!range)
    return;
  for (std::size_t i = range->first; i < range->last; ++i) {
    const ParsedLine parsed = Parse(doc.lines[i]);
    if (parsed.kind != LineKind::Key)
      continue;
    // A repeated name reads the value of its first entry, as ReadString does.
    const auto first = FindKey(doc, *range, parsed.name);
    Strings.Add(std::string(parsed.name) + "=" + LimitLength(Parse(doc.lines[*first]).value));
  }
}

bool TIniFile::SectionExists(std::string_view Section) const {
  return FindSection(LoadForRead(FFileName), Section).has_value();
}

bool TIniFile::ValueExists(std::string_view Section, std::string_view Ident) const {
  const Document doc = LoadForRead(FFileName);
  const auto range = FindSection(doc, Section);
  return range && FindKey(doc, *range, Ident).has_value();
}

void TIniFile::EraseSection(std::string_view Section) {
  Document doc = LoadForWrite(FFileName);
  const auto range = FindSection(doc, Section);
  if (!range)
    return;
  doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(range->heading),
                  doc.lines.begin() + static_cast<std::ptrdiff_t>(range->last));
  if (!ReplaceFile(FFileName, doc.Content(), FOwnerOnly))
    Refuse(FFileName);
}

void TIniFile::DeleteKey(std::string_view Section, std::string_view Ident) {
  Document doc = LoadForWrite(FFileName);
  const auto range = FindSection(doc, Section);
  if (!range)
    return;
  const auto key = FindKey(doc, *range, Ident);
  if (!key)
    return;
  doc.lines.erase(doc.lines.begin() + static_cast<std::ptrdiff_t>(*key));
  if (!ReplaceFile(FFileName, doc.Content(), FOwnerOnly))
    Refuse(FFileName);
}
