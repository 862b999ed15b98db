#include "host/program_steps.h"

#include <algorithm>
#include <cstddef>

#include "host/parser/lexer.h"

namespace qrv {
namespace {

bool keywordIs(const Token& t, std::string_view word) {
  if (t.code != kTokName || t.text.size() != word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    char c = t.text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != word[i]) return false;
  }
  return true;
}

// Byte offsets of the starts of the program's lines, as the tokenizer numbers them.
std::vector<std::size_t> lineStarts(std::string_view text) {
  std::vector<std::size_t> starts{0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  return starts;
}

}  // namespace

std::vector<ProgramStep> splitProgram(std::string_view program, ProgramError* error) {
  *error = ProgramError{};
  std::vector<Token> tokens;
  std::vector<LexError> lexErrors;
  // What cannot be a token is skipped, so the tokens still place every step; the errors are the
  // parser's to report, inside a step, or this routine's, outside one.
  tokenize(program, 1, tokens, lexErrors);
  const auto starts = lineStarts(program);
  auto offset = [&](int line, int column) {
    const std::size_t l = static_cast<std::size_t>(line - 1) < starts.size() ? line - 1 : starts.size() - 1;
    return std::min(program.size(), starts[l] + static_cast<std::size_t>(column - 1));
  };

  std::vector<ProgramStep> steps;
  bool inStep = false;
  std::size_t stepStart = 0;
  int stepLine = 1;
  auto closeStep = [&](std::size_t end, int endLine) {
    if (!inStep) return;
    const std::size_t lineStart = starts[stepLine - 1];
    ProgramStep step;
    step.text.assign(stepStart - lineStart, ' ');
    step.text.append(program.substr(stepStart, end - stepStart));
    step.firstLine = stepLine;
    step.lastLine = endLine;
    steps.push_back(std::move(step));
    inStep = false;
  };

  bool atStatementStart = true;
  int lastLine = 1;  // of the last token or error read
  std::size_t nextError = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    // Errors before this token: inside a step they are its own; outside one the program stops.
    for (; nextError < lexErrors.size() && lexErrors[nextError].token <= i; ++nextError) {
      const LexError& e = lexErrors[nextError];
      if (!inStep) {
        error->message = 4;
        error->line = e.line;
        error->column = e.column;
        return steps;
      }
      lastLine = std::max(lastLine, e.line);
    }
    if (t.code == kTokEof) break;
    const int previousLine = lastLine;
    lastLine = t.line;
    if (t.code == kTokEnd) {
      atStatementStart = true;
      continue;
    }
    if (!atStatementStart) continue;
    atStatementStart = false;
    if (keywordIs(t, "QUORVEL")) {
      closeStep(offset(t.line, t.column), previousLine);
      inStep = true;
      stepStart = offset(t.line, t.column);
      stepLine = t.line;
    } else if (keywordIs(t, "RUN") || keywordIs(t, "QUIT")) {
      closeStep(offset(t.line, t.column), previousLine);
    } else if (!inStep) {
      error->message = 3;
      error->keyword = t.text;
      error->line = t.line;
      error->column = t.column;
      return steps;
    }
  }
  closeStep(program.size(), lastLine);
  return steps;
}

}  // namespace qrv
