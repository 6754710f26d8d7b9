// JSON read in place: one pass over a text finds its values as spans of
// that text, so that a message's members can be read without building a
// value, and a value can be written again in the wire format (json.hpp)
// mostly by copying: what is already in that form is copied as it is, the
// rest (unsorted members, escapes written differently, numbers in another
// form, whitespace) is rewritten. The result is byte for byte what
// Encode(Decode(text)) gives.
//
// The reader accepts only texts that Decode accepts. It also refuses a few
// texts Decode would read (exponents of a billion or more, nesting deeper
// than kMaxDepth, texts of 256 MiB or more): a caller that gets false
// takes Decode and Encode instead, which then decide.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace common::json {

class RawDocument {
 public:
  enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

  // One value of the text, in document order (a container before its
  // elements).
  struct Node {
    std::string_view text;   // the value's bytes: a string's between its quotes
    std::string_view key;    // for a member of an object: its key, between quotes
    std::uint32_t end = 0;   // the index after this value's last descendant
    std::uint32_t size = 0;  // a container's elements or members
    Kind kind = Kind::kNull;
    bool canonical = false;     // `text` is already written as the encoder writes it
    bool keyCanonical = false;  // `key` too
    bool keyEscaped = false;    // `key` holds escapes: its decoded bytes differ
  };

  // Reads one JSON text (kept by reference: it must outlive the document's
  // use). False when the text is not valid JSON or is one the reader
  // leaves to Decode (see above).
  bool Parse(std::string_view text);

  const Node& Root() const { return nodes_.front(); }

  // The member of the root object with this (decoded) key, the last one
  // when the key repeats (as Decode keeps it); nullptr when there is none
  // or the root is no object.
  const Node* Member(std::string_view key) const;

  // Appends a string node's decoded bytes.
  static void AppendDecoded(std::string& out, const Node& string);

  // Appends a node as Encode(Decode(its text)) writes it.
  void AppendCanonical(std::string& out, const Node& node);

  // Frees the storage a large text made grow, so that a document kept for
  // reuse (one per thread) holds only what usual messages need.
  void Trim();

 private:
  struct Frame {  // an open container while reading
    std::uint32_t node;
    std::string_view lastKey;
  };
  struct Entry {  // a member while sorting an object
    std::string_view key;
    std::uint32_t node;
  };
  struct Emit {          // an open container while writing
    std::uint32_t next;  // arrays: the next element; objects: the next entry of order_
    std::uint32_t stop;
    bool object;
  };

  // Where Parse is between its steps: the next byte, and the key of the
  // member whose value comes next.
  struct Cursor {
    std::size_t p = 0;
    std::string_view key;
    bool keyCanonical = false;
    bool keyEscaped = false;
  };
  // What Parse reads next: a value, a member's key, what follows a value
  // (a comma or a closing bracket), or only whitespace up to the end (the
  // top value is complete); kInvalid stops it.
  enum class Next : std::uint8_t { kValue, kKey, kAfterValue, kEnd, kInvalid };

  // Parse's steps. Each reads from the cursor on, moves it past what it
  // read and adds the nodes it completes. They are defined and called in
  // json_raw.cpp only, and always inlined: Parse runs on every relayed
  // message, and as calls the steps add 5-8% to its instructions.
  [[gnu::always_inline]] inline Next ReadKey(Cursor& at);  // the key and its ":"
  [[gnu::always_inline]] inline Next ReadValue(Cursor& at);
  // An empty container is closed by the next step.
  [[gnu::always_inline]] inline Next OpenContainer(std::size_t& p, Node& node);
  // A string, number or literal.
  [[gnu::always_inline]] inline bool ReadScalar(std::size_t& p, Node& node) const;
  // Adds a scalar to its container, or as the top value.
  [[gnu::always_inline]] inline Next AddScalar(std::size_t& p, Node& node);
  [[gnu::always_inline]] inline Next ReadAfterValue(std::size_t& p);
  // p is past the closing bracket.
  [[gnu::always_inline]] inline Next CloseContainer(std::size_t& p);

  bool ParseString(std::size_t& p, bool& canonical, bool& escaped) const;
  bool ParseNumber(std::size_t& p, bool& canonical) const;
  void OpenObject(const Node& node);
  void AppendScalar(std::string& out, const Node& node) const;

  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<Frame> frames_;
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> order_;
  std::vector<Emit> emits_;
  std::string keys_;
};

// Appends Encode(Decode(raw)) to out and returns true, or returns false and
// leaves out as it was when RawDocument refuses the text (the caller then
// takes Decode and Encode, which also tell an invalid text).
bool AppendCanonical(std::string& out, std::string_view raw);

// Appends a string's text, given as it stands between its quotes in valid
// JSON, as AppendString writes its decoded bytes.
void AppendEscapedString(std::string& out, std::string_view raw);

}  // namespace common::json
