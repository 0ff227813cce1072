#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zx::sim {

// Builds compact JSON text. Commas and string escaping are handled here, so a
// caller only states structure: BeginObject, Key, a value, ..., EndObject.
// Misuse (a value without a key inside an object) is not detected.
//
// Not thread-safe; one writer per document.
class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view key);

  JsonWriter& String(std::string_view value);
  JsonWriter& Int(std::int64_t value);
  // Shortest text that reads back as the same double; NaN and infinities are null.
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  JsonWriter& Null();
  // Inserts already valid JSON text as one value.
  JsonWriter& Raw(std::string_view json);

  // Body bytes: {"body": text} when they are valid UTF-8, else {"bodyBase64": ...};
  // "bodyBytes" always. Writes the keys into the current object.
  JsonWriter& BodyFields(std::string_view bytes);

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();

  std::string out_;
  std::vector<bool> hasItems_;  // one per open container
  bool afterKey_ = false;
};

// A JSON string literal with quotes, escaped.
std::string JsonQuote(std::string_view text);

bool IsValidUtf8(std::string_view bytes);

}  // namespace zx::sim
