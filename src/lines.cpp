// The table of lines and statuses, each row put together for the printer,
// and the ranking of statuses.
#include "lines.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "printer.h"

namespace frontend {

namespace {

struct Row {
  Line line;
  int status;  // -1: a line of -v, which changes no status
  To to;
  // %N the program's name, %I the input, %O the output, %A the subject (an
  // option, a list, an earlier input, a file left), %B the detail, %R the
  // error's text, %H headers, %S spaces, %F an offset.
  const char *text;
};

// clang-format off
constexpr Row Rows[] = {
    {Line::None,             0,  To::Messages, ""},
    {Line::Usage,            1,  To::Messages, "Usage: %N input-file [output-file]"},
    {Line::UnknownOption,    1,  To::Messages, "%N: unknown option \"%A\" (try \"%N --help\")"},
    {Line::Ambiguous,        1,  To::Messages, "%N: option \"%A\" is ambiguous: %B (try \"%N --help\")"},
    {Line::InvalidBlockSize, 1,  To::Messages, "%N: invalid block size \"%A\" (a power of two from 512 to 1M)"},
    {Line::AfterFiles,       1,  To::Messages, "%N: option \"%A\" after the files: options come first (try \"%N --help\")"},
    {Line::Conflict,         1,  To::Messages, "%N: options \"%A\" and \"%B\" cannot be combined (try \"%N --help\")"},
    {Line::OperandsWithList, 1,  To::Messages, "%N: file operands cannot be combined with \"--files0-from\""},
    {Line::ListAlone,        1,  To::Messages, "%N: \"--files0-from\" needs \"--target-directory\", \"--in-place\" or \"--check\""},
    {Line::OpenList,         2,  To::Messages, "%N: cannot open file list \"%I\""},
    {Line::ReadList,         3,  To::Messages, "%N: cannot read file list \"%I\": %R"},
    {Line::TargetNotDir,     2,  To::Messages, "%N: target directory \"%O\" is not a directory"},
    {Line::EmptyName,        2,  To::Messages, "%N: \"%A\": empty file name in the list"},
    {Line::NotRegular,       2,  To::Messages, "%N: input file \"%I\" is not a regular file"},
    {Line::OtherLinks,       2,  To::Messages, "%N: input file \"%I\" has other links"},
    {Line::RunInput,         2,  To::Messages, "%N: output file \"%O\" is an input of this run"},
    {Line::AlsoOutput,       2,  To::Messages, "%N: output file \"%O\" is also the output of \"%A\""},
    {Line::OpenInput,        2,  To::Messages, "%N: cannot open input file \"%I\""},
    {Line::OpenOutput,       2,  To::Messages, "%N: cannot open output file \"%O\""},
    {Line::OutputIsInput,    2,  To::Messages, "%N: output file \"%O\" is the input file"},
    {Line::Exists,           2,  To::Messages, "%N: output file \"%O\" exists"},
    {Line::ReadInput,        3,  To::Messages, "%N: cannot read input file \"%I\": %R"},
    {Line::InputChanged,     3,  To::Messages, "%N: input file \"%I\" changed while it was read"},
    {Line::WriteOutput,      3,  To::Messages, "%N: cannot write output file \"%O\": %R"},
    {Line::CannotRemove,     3,  To::Messages, "%N: cannot remove \"%A\": %R"},
    {Line::OutOfMemory,      3,  To::Error,    "%N: out of memory"},
    {Line::NotAligned,       4,  To::Messages, "%N: %I: header at offset %F is not aligned"},
    {Line::Told,             -1, To::Messages, "%I -> %O: %H headers, %S spaces"},
    {Line::ToldInPlace,      -1, To::Messages, "%I: %H headers, %S spaces"},
    {Line::ToldAligned,      -1, To::Messages, "%I: %H headers, already aligned"},
    {Line::ToldChecked,      -1, To::Messages, "%I: %H headers, aligned"},
};
// clang-format on

constexpr bool InLineOrder() {
  int n = 0;
  for (const Row &row : Rows)
    if (static_cast<int>(row.line) != n++) return false;
  return n == static_cast<int>(Line::ToldChecked) + 1;
}
static_assert(InLineOrder(), "a row stands where its line's number says");

// From the worst down; a status missing here ranks just below the first.
constexpr int Ranking[] = {3, 2, 4, 0};

const Row &RowOf(Line line) { return Rows[static_cast<int>(line)]; }

// A line put together as snprintf does: as much as fits, and its length.
struct Text {
  char *buf;
  size_t size, length = 0;
  void Add(const char *s, size_t n) {
    if (length < size) std::memcpy(buf + length, s, std::min(n, size - length));
    length += n;
  }
  // A name the run has none for reads as printf has always shown it.
  void Add(const char *s) {
    if (!s) s = "(null)";
    Add(s, std::strlen(s));
  }
  void Add(int64_t n) {
    char digits[24];
    Add(digits, static_cast<size_t>(std::snprintf(digits, sizeof digits, "%" PRId64, n)));
  }
};

void AddWord(Text &t, char letter, const Words &w) {
  switch (letter) {
    case 'N':
      return t.Add(w.self);
    case 'I':
      return t.Add(w.in);
    case 'O':
      return t.Add(w.out);
    case 'A':
      return t.Add(w.subject);
    case 'B':
      return t.Add(w.detail);
    case 'R':
      return t.Add(w.reason ? w.reason : std::strerror(w.error));
    case 'H':
      return t.Add(w.headers);
    case 'S':
      return t.Add(w.spaces);
    case 'F':
      return t.Add(w.offset);
  }
}

int Rank(int status) {
  for (size_t n = 0; n < sizeof Ranking / sizeof *Ranking; n++)
    if (Ranking[n] == status) return 2 * static_cast<int>(n);
  return 1;
}

}  // namespace

size_t Format(char *buf, size_t size, Line line, const Words &w) {
  Text t = {buf, size};
  const char *text = RowOf(line).text;
  for (const char *p; (p = std::strchr(text, '%')) != nullptr; text = p + 2) {
    t.Add(text, static_cast<size_t>(p - text));
    AddWord(t, p[1], w);
  }
  t.Add(text);
  if (t.length < size) buf[t.length] = '\0';
  return t.length;
}

int PrintRow(Line line, const Words &w) {
  const Row &row = RowOf(line);
  const int status = row.status < 0 ? 0 : row.status;
  const size_t n = Format(nullptr, 0, line, w);
  char *text = static_cast<char *>(std::malloc(n + 2));
  if (!text) return status == 1 ? status : Worse(status, 3);
  Format(text, n + 1, line, w);
  text[n] = '\n';
  const int said = WriteLine(text, n + 1, row.to, status);
  std::free(text);
  return said;
}

int Worse(int a, int b) { return Rank(b) < Rank(a) ? b : a; }

}  // namespace frontend
