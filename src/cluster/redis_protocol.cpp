#include "cluster/redis_protocol.hpp"

#include <hiredis/read.h>

#include <charconv>
#include <limits>

namespace cluster::redis {
namespace {

// hiredis builds a reply through these: each object is a Reply. The root
// is allocated; an element lives in its parent's vector (the parent is
// complete only after its last element, so no element moves while the
// reader still points at it).
Reply* Place(const redisReadTask* task, Reply::Type type) {
  if (task->parent == nullptr) {
    auto* reply = new (std::nothrow) Reply;
    if (reply) reply->type = type;
    return reply;
  }
  // The parent's obj is the Reply that CreateArray returned for it, so elements land at the right
  // level: for [[1],2], the 1 goes into the inner Reply and the 2 into the root.
  auto* parent = static_cast<Reply*>(task->parent->obj);
  parent->elements.emplace_back().type = type;
  return &parent->elements.back();
}

void* CreateString(const redisReadTask* task, char* data, size_t size) {
  if (size > ReplyReader::kMaxPendingBytes) return nullptr;  // read as a failure
  Reply::Type type = task->type == REDIS_REPLY_ERROR    ? Reply::Type::kError
                     : task->type == REDIS_REPLY_STATUS ? Reply::Type::kStatus
                                                        : Reply::Type::kString;
  Reply* reply = Place(task, type);
  if (reply) reply->text.assign(data, size);
  return reply;
}

void* CreateArray(const redisReadTask* task, int elements) {
  if (elements < 0 || elements > ReplyReader::kMaxArrayElements) return nullptr;
  Reply* reply = Place(task, Reply::Type::kArray);
  // The count comes from the server before the elements do, so at most 1024 places are reserved up
  // front; a longer array grows as its elements arrive.
  if (reply) reply->elements.reserve(std::min(elements, 1024));
  return reply;
}

void* CreateInteger(const redisReadTask* task, long long value) {
  Reply* reply = Place(task, Reply::Type::kInteger);
  if (reply) reply->integer = value;
  return reply;
}

void* CreateNil(const redisReadTask* task) {
  return Place(task, Reply::Type::kNil);
}

// Called for the root only: elements belong to it.
void FreeObject(void* object) {
  delete static_cast<Reply*>(object);
}

// hiredis keeps a pointer to this table, so it has to outlive each reader; static storage sees to
// that.
redisReplyObjectFunctions kFunctions = {CreateString, CreateArray, CreateInteger, CreateNil,
                                        FreeObject};

void AppendLength(std::string& out, char kind, std::size_t n) {
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  out += kind;
  out.append(digits, end);
  out += "\r\n";
}

}  // namespace

// The server reads each argument by its length in bytes, so it may hold spaces, line breaks or
// zero bytes unescaped. GET with key k becomes *2, $3, GET, $1, k, each ended by CR LF.
void AppendCommand(std::string& out, std::span<const std::string_view> args) {
  AppendLength(out, '*', args.size());
  for (std::string_view arg : args) {
    AppendLength(out, '$', arg.size());
    out.append(arg);
    out += "\r\n";
  }
}

std::string EncodeCommand(std::span<const std::string_view> args) {
  std::string out;
  AppendCommand(out, args);
  return out;
}

ReplyReader::ReplyReader() : reader_(redisReaderCreateWithFunctions(&kFunctions)) {}

ReplyReader::~ReplyReader() {
  if (reader_) redisReaderFree(reader_);
}

common::Status ReplyReader::Feed(const char* data, std::size_t size) {
  if (!reader_) return common::Error("redis reader: out of memory");
  if (broken_) return common::Error("redis reader: broken by an earlier error");
  // pending_ never exceeds the limit, so this subtraction can't wrap.
  if (size > kMaxPendingBytes - pending_) {
    broken_ = true;
    return common::Error("redis reader: a reply larger than " + std::to_string(kMaxPendingBytes) +
                         " bytes");
  }
  if (redisReaderFeed(reader_, data, size) != REDIS_OK) {
    broken_ = true;
    return common::Error("redis reader: out of memory");
  }
  pending_ += size;
  return common::Ok();
}

common::Result<std::optional<Reply>> ReplyReader::Next() {
  if (!reader_) return common::Error("redis reader: out of memory");
  if (broken_) return common::Error("redis reader: broken by an earlier error");
  void* object = nullptr;
  if (redisReaderGetReply(reader_, &object) != REDIS_OK) {
    broken_ = true;
    return common::Error(std::string("redis reader: ") + reader_->errstr);
  }
  // No object means an incomplete reply; a nil reply can't be mistaken for it, as CreateNil
  // returns a real Reply.
  if (!object) return std::optional<Reply>();
  // The root came from new in Place, so it has to be deleted here once its content is moved out.
  std::unique_ptr<Reply> reply(static_cast<Reply*>(object));
  // What stays buffered belongs to later replies; counting it again from
  // zero keeps the bound per reply (it is at most what was fed).
  pending_ = reader_->len - reader_->pos;
  return std::optional<Reply>(std::move(*reply));
}

std::string Address::Display() const {
  std::string out = "redis://";
  if (!password.empty()) out += user + ":***@";
  bool v6 = host.find(':') != std::string::npos;
  out += v6 ? "[" + host + "]" : host;
  out += ":" + std::to_string(port) + "/" + std::to_string(database);
  return out;
}

namespace {

// %XX escapes of a URL's user or password part.
common::Result<std::string> Unescape(std::string_view in) {
  std::string out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // The % and its digits need three characters, and from_chars has to stop exactly after both
    // digits: %4g fails, %3A gives a colon.
    unsigned value = 0;
    if (in.size() - i < 3 ||
        std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr != in.data() + i + 3)
      return common::Error("a bad %-escape");
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

// True only when the whole text is a number that fits Int: 12a, +5 and an overflow all fail. The
// value may have changed even on failure.
template <class Int>
bool ParseNumber(std::string_view text, Int& value) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

common::Result<Address> ParseUrl(std::string_view url) {
  auto fail = [](std::string_view why) {
    return common::Error("nodeRedisURL is not a redis:// URL (" + std::string(why) + ")");
  };
  constexpr std::string_view kScheme = "redis://";
  if (url.substr(0, kScheme.size()) != kScheme) return fail("the scheme must be redis://");
  std::string_view rest = url.substr(kScheme.size());
  Address address;
  std::string_view path;
  // The path is cut off before the search for @, so a slash in a password has to be written %2F.
  if (auto slash = rest.find('/'); slash != std::string_view::npos) {
    path = rest.substr(slash + 1);
    rest = rest.substr(0, slash);
  }
  // The last @ ends the user part and its first colon splits it, so a password may hold both
  // unescaped. Unescaping comes after the splits, so an escaped separator stays plain text.
  if (auto at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    auto colon = userInfo.find(':');
    if (colon == std::string_view::npos) return fail("a user needs a password");
    auto user = Unescape(userInfo.substr(0, colon));
    auto password = Unescape(userInfo.substr(colon + 1));
    if (!user.ok() || !password.ok()) return fail("a bad %-escape in the user part");
    address.user = std::move(*user);
    address.password = std::move(*password);
  }
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return fail("an unclosed [");
    address.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail("text after ]");
      port = rest.substr(1);
    }
  } else {
    auto colon = rest.find(':');
    address.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (address.host.empty()) return fail("no host");
  // A colon with nothing after it is caught by ends_with and refused, while a host without a colon
  // keeps the default port.
  if (!port.empty() || rest.ends_with(":")) {
    unsigned value = 0;
    // Checked in a wider type before narrowing: 65536 would otherwise become port 0.
    if (!ParseNumber(port, value) || value == 0 || value > 65535) return fail("a bad port");
    address.port = static_cast<unsigned short>(value);
  }
  if (!path.empty() && (!ParseNumber(path, address.database) || address.database < 0))
    return fail("the path must be a database number");
  return address;
}

}  // namespace cluster::redis
