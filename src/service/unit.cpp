/*
 * Builds the text of the unit file from a Definition. Free text goes through LineValue and the
 * program's path through ExecWord, because systemd gives characters such as "%" and "$" a meaning
 * of their own and each value must stay on its line.
 */
#include "service/unit.hpp"

#include <fmt/format.h>

namespace service {
namespace {

bool IsPlain(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '.' || c == '_' || c == '+' || c == '-';
}

// One line of text for a value: specifiers doubled, line breaks as spaces.
std::string LineValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '%') {
      out += "%%";
    } else if (c == '\n' || c == '\r') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string ExecWord(std::string_view path) {
  // An empty path isn't plain and comes out as two quotes.
  bool plain = !path.empty();
  for (char c : path) plain = plain && IsPlain(c);
  if (plain) return std::string(path);
  std::string out = "\"";
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '%':
        out += "%%";
        break;
      // Quotes don't stop systemd from expanding variables in ExecStart, so "$" is doubled.
      case '$':
        out += "$$";
        break;
      default:
        // A tab becomes \x09. The unsigned copy keeps bytes from 0x80 up, such as UTF-8 text, out
        // of this branch even where char is signed.
        if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string UnitText(const Definition& d) {
  std::string text;
  if (!d.description.empty()) text += fmt::format("# {}\n", LineValue(d.description));
  text += "[Unit]\n";
  text += fmt::format("Description={}\n", LineValue(d.displayName));
  text += "After=network.target\n";
  text += "\n[Service]\n";
  // With this type systemd counts the start as done only when READY=1 arrives, which Run sends
  // after ReportReady.
  text += "Type=notify\n";
  text += fmt::format("ExecStart={}\n", ExecWord(d.executable));
  // `systemctl reload` sends SIGHUP: the server takes a renewed certificate.
  text += "ExecReload=/bin/kill -HUP $MAINPID\n";
  text += fmt::format("TimeoutStopSec={}\n", kUnitStopTimeout.count());
  text += "\n[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

}  // namespace service
