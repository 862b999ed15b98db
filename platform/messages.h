// Log, message-catalog and print services of the supervisor.
//
// Inserts and format values are typed (MsgArg): integers, doubles, texts (std::string_view carries
// the length of a name insert) and pointers. Every service has a template front end taking the
// values directly, e.g. xpmlog(856, 12, "MODEL") or xpslog("%3z%*s.", line), and a "v" form
// taking a span of MsgArg.
//
// Formats (xpslog, xpsstr, xps, xebug) follow printf conversions with typed values: %d %i %u %x
// %X %o %c %s %e %f %g %p with flags, width and precision (length modifiers are accepted and
// ignored), and three forms of our own: "%*s" prints one text value whole (or, when an integer
// comes first, that many of its characters; a negative count prints nothing), "%n" ends the
// current line, "%Nz" writes N blanks (a continuation indent).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace qrv {

class MsgArg {
 public:
  enum class Kind : std::uint8_t { Integer, Real, Text, Pointer, Character };

  template <std::integral T>
    requires(!std::same_as<T, char>)
  MsgArg(T v) : kind_(Kind::Integer), int_(static_cast<std::int64_t>(v)) {}
  MsgArg(char c) : kind_(Kind::Character), int_(static_cast<unsigned char>(c)) {}
  MsgArg(double v) : kind_(Kind::Real), real_(v) {}
  MsgArg(float v) : kind_(Kind::Real), real_(v) {}
  MsgArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  MsgArg(const char* v) : kind_(Kind::Text), text_(v ? std::string_view(v) : std::string_view()) {}
  MsgArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  MsgArg(const void* v) : kind_(Kind::Pointer), ptr_(v) {}
  MsgArg(std::nullptr_t) : kind_(Kind::Pointer), ptr_(nullptr) {}

  Kind kind() const { return kind_; }
  std::int64_t integer() const { return int_; }
  double real() const { return real_; }
  std::string_view text() const { return text_; }
  const void* pointer() const { return ptr_; }

  // The insert as a catalog message shows it: integers in decimal, doubles in their shortest
  // round-trip form, texts as given, characters as themselves, pointers in hexadecimal.
  std::string render() const;

 private:
  Kind kind_;
  std::int64_t int_ = 0;
  double real_ = 0.0;
  std::string_view text_;
  const void* ptr_ = nullptr;
};

using MsgArgs = std::span<const MsgArg>;

enum class Severity : std::uint8_t { Note, Warning, Error };

// --- Catalog messages -------------------------------------------------------------------------
// Writes message `number` of `catalog` with its inserts to the log.
void xpmlogv(int catalog, int number, MsgArgs inserts);
// Formats a catalog message into a blank-padded destination; returns the length of the text
// (at most dest.size()).
int xpmstrv(std::span<char> dest, int catalog, int number, MsgArgs inserts);
// Reads the text of a catalog message (inserts not filled in) and its length. A message that is
// not in its catalog gives kStatusNoMessage and an empty text.
StatusCode wkread(int catalog, int number, std::string& text, int& length);
// Writes the text of a status word to the log.
void xprrlog(int reserved, StatusCode status);

// --- Formatted lines ----------------------------------------------------------------------------
// A formatted log line ("%n" breaks it into several lines).
void xpslogv(std::string_view format, MsgArgs values);
// Formats into a buffer without a terminator; returns the number of characters written.
int xpsstrv(std::span<char> dest, std::string_view format, MsgArgs values);
// An internal diagnostic line (to the log, marked as a diagnostic).
void xebugv(std::string_view format, MsgArgs values);

// --- Print file ---------------------------------------------------------------------------------
// Output destinations of the print services.
enum class PrintDestination : std::int8_t { Print = 0, Log = 1 };
// Opens the print file of the step (idempotent).
void xpopen();
// Hands the caller's output line buffer to the print file; returns 0. The host formats lines
// itself and never writes into the buffer.
int xpoutl(std::span<char> lineBuffer);
// Line sizes: print file, log, messages (argument reserved, 0).
int xpprnl(int reserved);
int xplogl(int reserved);
int xpmsgl(int reserved);
// Selects the destination of xps and the piece printers: (0, -2) selects the default (the print
// file); (0, -1) the log. Returns the previous selection as the same code.
int xpselec(int reserved, int selection);
// Appends a formatted piece to the current line of the selected destination ("%n" ends lines).
void xpsv(std::string_view format, MsgArgs values);
// Piece printers of the traces: a text, an integer, a character repeated, and a line end.
void xpfmtc(std::string_view text);
void xpfmti(std::int64_t value);
void xpfmtcr(char c, int count);
void xpsn();  // ends the current line
// Writes the pending line, if any, of every destination.
void xpoflsh();

// --- Front ends -----------------------------------------------------------------------------------
template <class... A>
void xpmlog(int catalog, int number, const A&... inserts) {
  const std::initializer_list<MsgArg> args{MsgArg(inserts)...};
  xpmlogv(catalog, number, MsgArgs(args.begin(), args.size()));
}
template <class... A>
int xpmstr(std::span<char> dest, int catalog, int number, const A&... inserts) {
  const std::initializer_list<MsgArg> args{MsgArg(inserts)...};
  return xpmstrv(dest, catalog, number, MsgArgs(args.begin(), args.size()));
}
template <class... A>
void xpslog(std::string_view format, const A&... values) {
  const std::initializer_list<MsgArg> args{MsgArg(values)...};
  xpslogv(format, MsgArgs(args.begin(), args.size()));
}
template <class... A>
int xpsstr(std::span<char> dest, std::string_view format, const A&... values) {
  const std::initializer_list<MsgArg> args{MsgArg(values)...};
  return xpsstrv(dest, format, MsgArgs(args.begin(), args.size()));
}
template <class... A>
void xebug(std::string_view format, const A&... values) {
  const std::initializer_list<MsgArg> args{MsgArg(values)...};
  xebugv(format, MsgArgs(args.begin(), args.size()));
}
template <class... A>
void xps(std::string_view format, const A&... values) {
  const std::initializer_list<MsgArg> args{MsgArg(values)...};
  xpsv(format, MsgArgs(args.begin(), args.size()));
}
// The trace printer's name for the same service.
template <class... A>
void xpsnout(std::string_view format, const A&... values) {
  xps(format, values...);
}

// Formats into a std::string with the same conversions (no line handling: "%n" becomes '\n').
std::string formatValues(std::string_view format, MsgArgs values);

}  // namespace qrv
