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

// Turns a Line and its Words into text by one constant table, indexed by the Line's number.
// Assemble cuts the row's text at each % and fills a Pieces with pointers into that text, the
// caller's strings and the Pieces' own digits, so these must all stay in place until the pieces
// are used. Format copies the pieces to a buffer, while PrintRow hands them to WriteLine with the
// row's stream and status. Worse stands apart from the rows and compares two statuses by their
// place in Ranking.
struct Row {
  // Read by InLineOrder alone: look-ups go by a row's position.
  Line line;
  int status;  // -1: a line of -v, which changes no status
  To to;
  // %N the program's name, %I the input, %O the output, %A the subject (an
  // option, a list, an earlier input, a file left), %B the detail, %R the
  // error's text, %H headers, %S spaces, %F an offset, %D a signal's number.
  const char *text;
};

// clang-format off
constexpr Row Rows[] = {
    {Line::None,             0,  To::Messages, ""},
    {Line::Usage,            1,  To::Messages, "Usage: %N input-file [output-file]"},
    {Line::UnknownOption,    1,  To::Messages, "%N: unknown option \"%A\" (try \"%N --help\")"},
    {Line::Ambiguous,        1,  To::Messages, "%N: option \"%A\" is ambiguous: %B (try \"%N --help\")"},
    {Line::InvalidBlockSize, 1,  To::Messages, "%N: invalid block size \"%A\" (a power of two from 512 to 1M)"},
    {Line::InvalidJobs,      1,  To::Messages, "%N: invalid number of jobs \"%A\" (0, or 1 to 256)"},
    {Line::AfterFiles,       1,  To::Messages, "%N: option \"%A\" after the files: options come first (try \"%N --help\")"},
    {Line::Conflict,         1,  To::Messages, "%N: options \"%A\" and \"%B\" cannot be combined (try \"%N --help\")"},
    {Line::OperandsWithList, 1,  To::Messages, "%N: file operands cannot be combined with \"--files0-from\""},
    {Line::JobsAlone,        1,  To::Messages, "%N: \"--jobs\" needs \"--target-directory\", \"--in-place\" or \"--check\""},
    {Line::ListAlone,        1,  To::Messages, "%N: \"--files0-from\" needs \"--target-directory\", \"--in-place\" or \"--check\""},
    {Line::ParentsAlone,     1,  To::Messages, "%N: \"--parents\" needs \"--target-directory\""},
    {Line::OpenList,         2,  To::Messages, "%N: cannot open file list \"%I\""},
    {Line::ReadList,         3,  To::Messages, "%N: cannot read file list \"%I\": %R"},
    {Line::TargetNotDir,     2,  To::Messages, "%N: target directory \"%O\" is not a directory"},
    {Line::EmptyName,        2,  To::Messages, "%N: \"%A\": empty file name in the list"},
    {Line::NotRegular,       2,  To::Messages, "%N: input file \"%I\" is not a regular file"},
    {Line::OtherLinks,       2,  To::Messages, "%N: input file \"%I\" has other links"},
    {Line::DotDot,           2,  To::Messages, "%N: input file \"%I\" has \"..\" in its path"},
    {Line::RunInput,         2,  To::Messages, "%N: output file \"%O\" is an input of this run"},
    {Line::AlsoOutput,       2,  To::Messages, "%N: output file \"%O\" is also the output of \"%A\""},
    {Line::OpenInput,        2,  To::Messages, "%N: cannot open input file \"%I\""},
    {Line::OpenOutput,       2,  To::Messages, "%N: cannot open output file \"%O\""},
    {Line::NotDirectory,     2,  To::Messages, "%N: output directory \"%O\" is not a directory"},
    {Line::MakeDirectory,    2,  To::Messages, "%N: cannot make directory \"%O\": %R"},
    {Line::OutputIsInput,    2,  To::Messages, "%N: output file \"%O\" is the input file"},
    {Line::Exists,           2,  To::Messages, "%N: output file \"%O\" exists"},
    {Line::ReadInput,        3,  To::Messages, "%N: cannot read input file \"%I\": %R"},
    {Line::InputChanged,     3,  To::Messages, "%N: input file \"%I\" changed while it was read"},
    {Line::WriteOutput,      3,  To::Messages, "%N: cannot write output file \"%O\": %R"},
    {Line::CannotRemove,     3,  To::Messages, "%N: cannot remove \"%A\": %R"},
    {Line::NotFinished,      3,  To::Messages, "%N: input file \"%I\" was not finished: a worker ended by signal %D"},
    {Line::OutOfMemory,      3,  To::Error,    "%N: out of memory"},
    {Line::FileOutOfMemory,  3,  To::Messages, "%N: out of memory"},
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
  // The loop passes a table that stops early, so the count is checked too. ToldChecked stands here
  // for the last Line: one added after it must take its place in this test.
  return n == static_cast<int>(Line::ToldChecked) + 1;
}
static_assert(InLineOrder(), "a row stands where its line's number says");

// From the worst down; a status missing here ranks just below the first.
constexpr int Ranking[] = {3, 2, 4, 0};

// Indexes with no check of its own: the assertion above is what makes the Line's number the row's
// position.
const Row &RowOf(Line line) { return Rows[static_cast<int>(line)]; }

void AddPiece(Pieces &p, const char *s, size_t n) {
  // An empty word takes no piece, and a piece past Most is dropped whole. The longest rows, such
  // as Told, need 9 of the 24. The cast is there because iov_base is not const; the bytes are only
  // pointed at.
  if (n && p.count < Pieces::Most) p.parts[p.count++] = {const_cast<char *>(s), n};
}

void AddPiece(Pieces &p, const char *s) {
  // strlen must not be given a null pointer, so a missing word shows as this text.
  if (!s) s = "(null)";
  AddPiece(p, s, std::strlen(s));
}

void AddPiece(Pieces &p, int64_t n) {
  if (p.numbers == 3) return;
  // Each figure gets an array of its own, since its piece points there until the line is written.
  // A copied Pieces would still point at the digits of the first. The longest int64_t takes 20
  // characters and a NUL, within the 24.
  char *digits = p.digits[p.numbers++];
  AddPiece(p, digits, static_cast<size_t>(std::snprintf(digits, 24, "%" PRId64, n)));
}

// A letter without a case adds nothing, and Assemble skips it together with its %, so a new letter
// in a row's text needs a case here.
void AddWordPiece(Pieces &p, char letter, const Words &w) {
  switch (letter) {
    case 'N':
      return AddPiece(p, w.self);
    case 'I':
      return AddPiece(p, w.in);
    case 'O':
      return AddPiece(p, w.out);
    case 'A':
      return AddPiece(p, w.subject);
    case 'B':
      return AddPiece(p, w.detail);
    case 'R':
      // A given reason wins over the error number. strerror's text may be overwritten by a later
      // call, so the pieces have to be used before the next one.
      return AddPiece(p, w.reason ? w.reason : std::strerror(w.error));
    case 'H':
      return AddPiece(p, w.headers);
    case 'S':
      return AddPiece(p, w.spaces);
    case 'F':
      return AddPiece(p, w.offset);
    case 'D':
      return AddPiece(p, static_cast<int64_t>(w.signal));
  }
}

int Rank(int status) {
  // Listed statuses get even ranks, 3, 2, 4 and 0 becoming 0, 2, 4 and 6, which leaves rank 1 free
  // for a status not listed: status 1 falls between 3 and 2.
  for (size_t n = 0; n < sizeof Ranking / sizeof *Ranking; n++)
    if (Ranking[n] == status) return 2 * static_cast<int>(n);
  return 1;
}

}  // namespace

// As snprintf does: as much as fits, and the whole length.
size_t Format(char *buf, size_t size, Line line, const Words &w) {
  Pieces p;
  Assemble(line, w, p);
  size_t length = 0;
  for (int k = 0; k + 1 < p.count; k++) {  // all but the newline
    const size_t n = p.parts[k].iov_len;
    // The test keeps size - length from wrapping once the buffer is full. With size 10 and pieces
    // of 8 and 5 bytes, 8 and then 2 are copied, while length still grows to 13.
    if (length < size) std::memcpy(buf + length, p.parts[k].iov_base, std::min(n, size - length));
    length += n;
  }
  if (length < size) buf[length] = '\0';
  return length;
}

void Assemble(Line line, const Words &w, Pieces &p) {
  // Starts afresh, so one Pieces can serve several lines in turn.
  p.count = p.numbers = 0;
  const char *text = RowOf(line).text;
  // Only the row's text is searched, so a % in a file name is printed as it stands. The step of
  // two passes the % and its letter, which is why a row's text must not end in a bare %. "%I: %H
  // headers, aligned" becomes the name, ": ", the figure, " headers, aligned" and the newline.
  for (const char *at; (at = std::strchr(text, '%')) != nullptr; text = at + 2) {
    AddPiece(p, text, static_cast<size_t>(at - text));
    AddWordPiece(p, at[1], w);
  }
  AddPiece(p, text);
  // Format leaves out the last piece, so the newline has to be added after everything else.
  AddPiece(p, "\n", 1);
}

int PrintRow(Line line, const Words &w) {
  const Row &row = RowOf(line);
  Pieces p;
  Assemble(line, w, p);
  // The -1 of a -v row is only a mark in the table and goes on as 0.
  return WriteLine(p, row.to, row.status < 0 ? 0 : row.status);
}

// The lower rank wins and a tie keeps a: of 4 and 2 the result is 2, of 2 and 1 it is 1.
int Worse(int a, int b) { return Rank(b) < Rank(a) ? b : a; }

}  // namespace frontend
