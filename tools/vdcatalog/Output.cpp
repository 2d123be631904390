#include "Output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <locale.h>
#include <wchar.h>
#include <vdpattern/toolkit/Utf8.h>

namespace vdcatalog {

std::string Utf8(const CString& text) { return text.ToUtf8(); }
std::string Utf8(const std::wstring& text) { return VdToUtf8(text); }

std::string Masked(std::string text) {
  // A URI's password: scheme://user:PASSWORD@host...
  for (std::size_t scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
    const std::size_t authority = scheme + 3;
    const std::size_t end = std::min(text.find_first_of("/?# '\"", authority), text.size());
    const std::size_t at = text.rfind('@', end);
    if (at == std::string::npos || at < authority) continue;
    const std::size_t colon = text.find(':', authority);
    if (colon < at && at > colon + 1) text.replace(colon + 1, at - colon - 1, "***");
  }
  // password=VALUE in a connection string or a URI's query, the value bare or in quotes.
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (std::size_t key = lower.find("password"); key != std::string::npos; key = lower.find("password", key + 1)) {
    std::size_t i = key + 8;
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') continue;
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::size_t end = i;
    if (end < text.size() && text[end] == '\'') {
      for (++end; end < text.size() && text[end] != '\''; ++end)
        if (text[end] == '\\') ++end;
      end = std::min(end + 1, text.size());
    } else {
      while (end < text.size() && text[end] != ' ' && text[end] != '&' && text[end] != '"') ++end;
    }
    if (end == i) continue;
    text.replace(i, end - i, "***");
    lower.replace(i, end - i, "***");
  }
  return text;
}

std::string Clause(std::string reason) {
  while (!reason.empty() && (reason.back() == '.' || std::isspace(static_cast<unsigned char>(reason.back()))))
    reason.pop_back();
  return reason;
}

std::string EngineReason(std::string message) {
  // The engines' words are 'The statement "..." failed on the database "...": reason.'; the statement is the
  // tool's, not the user's, and only the reason says something the user can act on.
  static const std::string kHead = "The statement \"", kMiddle = "\" failed on the database \"";
  if (message.compare(0, kHead.size(), kHead) == 0) {
    const std::size_t middle = message.find(kMiddle, kHead.size());
    const std::size_t reason = middle == std::string::npos ? middle : message.find("\": ", middle + kMiddle.size());
    if (reason != std::string::npos) message.erase(0, reason + 3);
  }
  return Clause(std::move(message));
}

std::string Counted(long long count, const char* one, const char* many) {
  return std::to_string(count) + " " +
         (count == 1 ? std::string(one)
          : many     ? std::string(many)
                     : one + std::string("s"));
}

std::string Visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  char escape[8];
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F
      std::snprintf(escape, sizeof escape, "\\u%04x", next);
      out += escape;
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      out += c == '\n' ? "\\n" : c == '\r' ? "\\r" : "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(escape, sizeof escape, "\\x%02x", c);
      out += escape;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace {
std::string* g_errorSink = nullptr;  // borrowed from a CapturedErrors
}  // namespace

CapturedErrors::CapturedErrors(std::string* sink) { g_errorSink = sink; }
CapturedErrors::~CapturedErrors() { g_errorSink = nullptr; }

void Error(const std::string& message) {
  // One line per message: a server's reasons come with line breaks of their own.
  std::string line;
  for (char c : Masked(message)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      while (!line.empty() && line.back() == ' ') line.pop_back();
      c = ' ';
    }
    if (c == ' ' && !line.empty() && line.back() == ' ') continue;
    line += c;
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  for (std::size_t at = line.find(" )"); at != std::string::npos; at = line.find(" )", at)) line.erase(at, 1);
  if (g_errorSink) {
    *g_errorSink += (g_errorSink->empty() ? "" : "\n") + line;
    return;
  }
  std::fprintf(stderr, "vdcatalog: %s\n", Visible(line).c_str());
}

namespace {

// Columns a text takes on a terminal: wide characters (CJK, most emoji) take two, combining marks none. The
// widths are the C library's for UTF-8, whatever the user's locale; a character it does not know takes one.
std::size_t Width(const std::string& text) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  const locale_t previous = utf8 ? ::uselocale(utf8) : static_cast<locale_t>(0);
  std::size_t width = 0;
  std::mbstate_t state{};
  for (std::size_t i = 0; i < text.size();) {
    wchar_t c = 0;
    const std::size_t n = std::mbrtowc(&c, text.data() + i, text.size() - i, &state);
    if (n == 0 || n == static_cast<std::size_t>(-1) || n == static_cast<std::size_t>(-2)) {
      state = std::mbstate_t{};
      ++width;  // an invalid byte is shown as one replacement character
      ++i;
      continue;
    }
    const int w = utf8 ? ::wcwidth(c) : 1;
    width += w < 0 ? 1 : static_cast<std::size_t>(w);
    i += n;
  }
  if (utf8) ::uselocale(previous);
  return width;
}

void PrintRow(std::FILE* out, const std::vector<std::string>& cells, const std::vector<std::size_t>& widths) {
  std::string line;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    const std::string cell = i < cells.size() ? cells[i] : std::string();
    line += cell;
    if (i + 1 < widths.size()) line.append(widths[i] - Width(cell) + 2, ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::fprintf(out, "%s\n", line.c_str());
}

}  // namespace

void Table::Print(std::FILE* out) const {
  auto visible = [](const std::vector<std::string>& cells) {
    std::vector<std::string> shown;
    for (const std::string& cell : cells) shown.push_back(Visible(cell));
    return shown;
  };
  const std::vector<std::string> headers = visible(m_headers);
  std::vector<std::vector<std::string>> rows;
  for (const auto& row : m_rows) rows.push_back(visible(row));
  std::vector<std::size_t> widths(headers.size());
  for (std::size_t i = 0; i < headers.size(); ++i) widths[i] = Width(headers[i]);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  PrintRow(out, headers, widths);
  std::vector<std::string> rule;
  for (std::size_t w : widths) rule.push_back(std::string(w, '-'));
  PrintRow(out, rule, widths);
  for (const auto& row : rows) PrintRow(out, row, widths);
}

void PrintFields(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::size_t width = 0;
  for (const auto& f : fields) width = std::max(width, Width(Visible(f.first)));
  for (const auto& f : fields) {
    const std::string key = Visible(f.first);
    std::printf("%s%s  %s\n", key.c_str(), std::string(width - Width(key), ' ').c_str(), Visible(f.second).c_str());
  }
}

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Reason() { return std::strerror(errno); }

}  // namespace

void SyncFolderOf(const std::string& path) {
  const int fd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // some file systems cannot sync a folder; the rename stands either way
  ::close(fd);
}

std::string Shown(const std::string& text, std::size_t limit) {
  std::string out;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80 && characters++ == limit) return out + "...";
    out += c < 0x20 ? '?' : text[i];
  }
  return out;
}

namespace {

constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kMaxCleanupFiles = 4;

char g_cleanupFiles[kMaxCleanupFiles][PATH_MAX];
volatile std::sig_atomic_t g_cleanupCount = 0;
char g_cleanupMessage[256];
struct sigaction g_previousActions[3];

void WriteText(const char* text) {
  for (std::size_t left = std::strlen(text); left > 0;) {
    const ssize_t n = ::write(STDERR_FILENO, text, left);
    if (n <= 0) return;
    text += n;
    left -= static_cast<std::size_t>(n);
  }
}

void OnCleanupSignal(int signal) {
  if (g_cleanupCount == 0) return;  // the output is in place: the command ends by itself
  for (int i = 0; i < g_cleanupCount; ++i) ::unlink(g_cleanupFiles[i]);
  WriteText("vdcatalog: interrupted by ");
  WriteText(signal == SIGINT ? "SIGINT" : signal == SIGTERM ? "SIGTERM" : "SIGHUP");
  WriteText(": ");
  WriteText(g_cleanupMessage);
  WriteText("\n");
  ::_exit(128 + signal);
}

}  // namespace

SignalCleanup::SignalCleanup(const std::string& what) {
  g_cleanupCount = 0;
  std::snprintf(g_cleanupMessage, sizeof g_cleanupMessage, "%s", what.c_str());
  struct sigaction action {};
  action.sa_handler = &OnCleanupSignal;
  sigemptyset(&action.sa_mask);
  for (int s : kCleanupSignals) sigaddset(&action.sa_mask, s);  // one handler runs at a time
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < 3; ++i) sigaction(kCleanupSignals[i], &action, &g_previousActions[i]);
}

SignalCleanup::~SignalCleanup() {
  Block(true);
  Forget();
  for (std::size_t i = 0; i < 3; ++i) sigaction(kCleanupSignals[i], &g_previousActions[i], nullptr);
  Block(false);
}

void SignalCleanup::Add(const std::string& path) {
  if (g_cleanupCount >= kMaxCleanupFiles || path.size() >= PATH_MAX) return;
  std::memcpy(g_cleanupFiles[g_cleanupCount], path.c_str(), path.size() + 1);
  g_cleanupCount = g_cleanupCount + 1;  // counted once the name is whole
}

void SignalCleanup::Block(bool block) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kCleanupSignals) sigaddset(&set, s);
  sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void SignalCleanup::Forget() { g_cleanupCount = 0; }

OutputFile::~OutputFile() {
  if (m_stream && m_stream != stdout) std::fclose(m_stream);
  if (!m_temporary.empty()) ::unlink(m_temporary.c_str());
}

bool OutputFile::Open(const std::string& path, const std::string& input, std::string& error) {
  m_shown = path;
  if (path.empty()) {
    m_stream = stdout;
    return true;
  }
  struct stat out {};
  struct stat in {};
  const bool exists = ::stat(path.c_str(), &out) == 0;
  if (exists && ::stat(input.c_str(), &in) == 0 && out.st_dev == in.st_dev && out.st_ino == in.st_ino) {
    error = "cannot write " + path + ": it is the catalog being exported";
    return false;
  }
  if (exists && !S_ISREG(out.st_mode)) {
    if (!S_ISCHR(out.st_mode) && !S_ISFIFO(out.st_mode)) {
      error = "cannot write " + path + ": it is " +
              (S_ISDIR(out.st_mode)    ? "a folder"
               : S_ISBLK(out.st_mode)  ? "a block device"
               : S_ISSOCK(out.st_mode) ? "a socket"
                                       : "not a regular file") +
              " (an export goes to a file, a pipe or a terminal)";
      return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      error = "cannot write " + path + ": " + (errno == ENXIO ? std::string("no program reads the pipe") : Reason());
      return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // from now on a full pipe waits for its reader
    m_stream = ::fdopen(fd, "wb");
    if (!m_stream) {
      error = "cannot write " + path + ": " + Reason();
      ::close(fd);
    }
    return m_stream != nullptr;
  }
  // The file a link names is the one to replace.
  m_target = path;
  if (exists) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) m_target = resolved;
  }
  m_temporary = FolderOf(m_target) + "/.vdcatalog-XXXXXX";
  m_cleanup = std::make_unique<SignalCleanup>("nothing was exported; " + path + " is as it was");
  const int fd = ::mkstemp(m_temporary.data());
  if (fd < 0) {
    error = "cannot write " + path + ": " + Reason();
    m_temporary.clear();
    return false;
  }
  m_cleanup->Add(m_temporary);
  // The output gets the permissions a new file would get, or those of the file it replaces.
  mode_t mode = exists ? out.st_mode & 07777 : 0666;
  if (!exists) {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  ::fchmod(fd, mode);
  m_stream = ::fdopen(fd, "wb");
  if (!m_stream) {
    error = "cannot write " + path + ": " + Reason();
    ::close(fd);
    return false;
  }
  return true;
}

bool OutputFile::Commit(std::string& error) {
  if (!m_stream) return false;
  if (m_stream == stdout) return true;  // checked once the command is done
  // errno still tells why an earlier write failed, when one did.
  bool ok = std::fflush(m_stream) == 0 && !std::ferror(m_stream);
  if (ok && !m_temporary.empty()) ok = ::fsync(fileno(m_stream)) == 0;
  const int saved = errno;
  const bool closed = std::fclose(m_stream) == 0;
  m_stream = nullptr;
  if (!ok || !closed) {
    errno = ok ? errno : saved;
    error = "cannot write " + m_shown + ": " + (errno ? Reason() : std::string("write error"));
    return false;
  }
  if (m_temporary.empty()) return true;
  if (!m_cleanup->Settle([&] { return ::rename(m_temporary.c_str(), m_target.c_str()) == 0; })) {
    error = "cannot write " + m_shown + ": " + Reason();
    return false;
  }
  m_temporary.clear();
  SyncFolderOf(m_target);
  return true;
}

bool LinkNew(const std::string& temporary, const std::string& target, std::string& error) {
  if (::link(temporary.c_str(), target.c_str()) == 0) {
    ::unlink(temporary.c_str());
    SyncFolderOf(target);
    return true;
  }
  if (errno == EEXIST) {
    error = target + " already exists; it is never written over";
    return false;
  }
  // File systems without hard links: a rename that refuses to replace.
  if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    SyncFolderOf(target);
    return true;
  }
  error = errno == EEXIST ? target + " already exists; it is never written over"
                          : "cannot write " + target + ": " + Reason();
  return false;
}

Progress::Progress(const char* what, std::size_t total)
    : m_what(what), m_total(total), m_start(std::chrono::steady_clock::now()), m_terminal(isatty(STDERR_FILENO)) {}

void Progress::Done() {
  if (m_shown) std::fprintf(stderr, "\r%s: done%*s\n", m_what, 40, "");
  m_shown = false;
  m_total = 0;  // no bar after this
}

void Progress::Step(std::size_t done) {
  if (!m_terminal || m_total == 0) return;
  if (!m_shown && std::chrono::steady_clock::now() - m_start < std::chrono::seconds(1)) return;
  const int percent = static_cast<int>(done * 100 / m_total);
  if (percent == m_lastPercent) return;
  m_shown = true;
  m_lastPercent = percent;
  const int filled = percent * 30 / 100;
  std::fprintf(stderr, "\r%s [%s%s] %3d%% (%zu/%zu)", m_what, std::string(filled, '#').c_str(),
               std::string(30 - filled, ' ').c_str(), percent, done, m_total);
  std::fflush(stderr);
}

}  // namespace vdcatalog
