// The journal-to-log bridge: an appender of our own is attached to the extension's journal for
// one flush.
#include "inference/mc_journal.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/messages.h"
#include "platform/supervisor.h"

namespace qrv {

namespace {

// Page-eject marker: a line whose last eight bytes are 0x05.
bool isPageEject(const std::string& line) {
  return line.size() >= 8 && std::all_of(line.end() - 8, line.end(), [](char c) { return c == '\x05'; });
}

void emit(const JournalAppender* self, const std::string& text) {
  if (self->mode & kJnlPrint) xpsnprn(self->target, text);
  else xpsnlog(self->target, text);
}

// The chunk in the session encoding; every character narrowed to its low byte when there is no
// transcoder or the conversion fails. The buffer holds the widest encoding of every character.
std::string convertChunk(const JournalAppender* self, const JzChar* text, std::int64_t count) {
  std::string out(static_cast<std::size_t>(count) * 4 + 1, '\0');
  std::int64_t produced = 0;
  if (self->transcoder &&
      self->transcoder->convert(text, count * 4, out.data(), static_cast<std::int64_t>(out.size()) - 1, &produced, 0) ==
          kStatusOk) {
    out.resize(static_cast<std::size_t>(produced));
    return out;
  }
  out.resize(static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) out[static_cast<std::size_t>(k)] = static_cast<char>(text[k] & 0xFF);
  return out;
}

}  // namespace

int jnltolog_destroy(JournalAppender*) { return 0; }
int jnltolog_flush(JournalAppender*) { return 0; }

int jnltolog_writeline(JournalAppender* self, const JzChar* text, std::int64_t count, int level) {
  if (count <= 0) return 0;
  std::string_view prefix;
  if ((self->mode & kJnlPrefixes) && level >= 2) {
    const JzChar* colon = std::find(text, text + count, static_cast<JzChar>(':'));
    if (colon != text + count) {
      std::int64_t skip = colon - text + 1;
      if (skip < count && text[skip] == ' ') ++skip;  // the blank only when there is one
      text += skip;
      count -= skip;
      prefix = level == 2 ? "%3z" : level == 3 ? "%2z" : "%1z";
      if (count <= 0) return 0;
    }
  }
  const std::string lead = prefix.empty() ? std::string() : formatValues(prefix, MsgArgs());
  for (std::int64_t at = 0; at < count; at += kJnlChunkChars) {
    const std::int64_t n = std::min(kJnlChunkChars, count - at);
    const std::string line = lead + convertChunk(self, text + at, n);
    if ((self->mode & kJnlRaw) && isPageEject(line)) xppage(self->target);
    else emit(self, line);
  }
  return 0;
}

int jnltolog_write(JournalAppender* self, const char* bytes, std::int64_t count) {
  for (std::int64_t at = 0; at < count; at += kJnlByteChunk) {
    const std::int64_t n = std::min(kJnlByteChunk, count - at);
    std::string chunk(bytes + at, static_cast<std::size_t>(n));
    chunk.resize(std::strlen(chunk.c_str()));  // ended at the first NUL, as a C text
    emit(self, chunk);
  }
  return 0;
}

StatusCode jnltolog(void* target, JzJournal* journal, std::int32_t mode) {
  if (!journal || !journal->hasContent()) return kStatusOk;
  JzNlsService* nls = jzNlsService();
  JzEncoding enc = 0;
  std::int64_t value = 0;
  if (jzKernel().readProperty("JZNLS.DUX_SESSION_CEI", value) == kStatusOk) enc = static_cast<JzEncoding>(value);
  else if (nls) enc = nls->defaultEncoding();
  JournalAppender appender{};
  appender.tag = kJournalAppenderTag;
  appender.destroy = jnltolog_destroy;
  appender.flush = jnltolog_flush;
  appender.write = jnltolog_write;
  appender.writeLine = jnltolog_writeline;
  appender.target = target;
  appender.transcoder = nls ? nls->converterTo(enc) : nullptr;
  appender.mode = mode;
  if (journal->attach(&appender, kJournalAttachCode) != kStatusOk) {
    if (appender.transcoder) appender.transcoder->release();
    return kStatusJournalAttach;
  }
  journal->flush();
  journal->detach(kJournalAttachCode, nullptr);
  if (appender.transcoder) appender.transcoder->release();
  return kStatusOk;
}

}  // namespace qrv
