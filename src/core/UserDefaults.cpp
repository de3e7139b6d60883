/*
 * Keeps preferences in an in-memory JSON object that the constructor loads once, guarded by one
 * mutex. Readers look a key up and answer nothing unless the stored JSON type matches. Every
 * setter and remove goes through change, which edits the object under the lock and then rewrites
 * the whole file. A file that reads but is not a JSON object leaves the store empty and marked
 * damaged, and the first write renames it aside before replacing it.
 */
#include "core/UserDefaults.h"

#include <nlohmann/json.hpp>

#include "core/AtomicFile.h"
#include "core/Base64.h"
#include "core/Paths.h"

namespace lumora {

// Bytes are kept as {"data": "<base64>"} so they stay distinct from texts.
static constexpr const char* kDataMember = "data";

// Declared only by name in the header, so the JSON type stays within this file; damaged is set
// only by the constructor and cleared by the first change.
struct UserDefaults::Store {
  nlohmann::json values = nlohmann::json::object();
  bool damaged = false;
};

UserDefaults::UserDefaults(std::filesystem::path file)
    : file_(std::move(file)), store_(std::make_unique<Store>()) {
  auto text = readWholeFile(file_);
  if (!text) return;
  // Parsing without exceptions gives a discarded value on malformed text, which is not an object,
  // so garbage and valid non-object JSON such as an array both count as damaged.
  auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_object())
    store_->values = std::move(parsed);
  else
    store_->damaged = true;
}

UserDefaults::~UserDefaults() = default;

std::filesystem::path UserDefaults::standardFile() { return configHome() / "lumora" / "defaults.json"; }

template <typename Fn>
void UserDefaults::change(Fn&& fn) {
  // The lock spans edit, rename and write, so concurrent setters change and write the file one at
  // a time.
  std::lock_guard lock(mutex_);
  fn(store_->values);
  makeFolder(file_.parent_path(), 0700);
  if (store_->damaged) {
    std::error_code ec;
    // The rename's error is ignored and the flag cleared either way, so setting the damaged file
    // aside is tried only once before the write below replaces it.
    std::filesystem::rename(file_, file_.string() + ".damaged", ec);
    store_->damaged = false;
  }
  // Pretty-printed with two-space indents; invalid UTF-8 inside strings is replaced instead of
  // making dump throw.
  writeFileAtomically(file_, store_->values.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

bool UserDefaults::contains(std::string_view key) const {
  std::lock_guard lock(mutex_);
  return store_->values.contains(key);
}

std::optional<std::string> UserDefaults::string(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = store_->values.find(key);
  if (it == store_->values.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> UserDefaults::boolean(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = store_->values.find(key);
  if (it == store_->values.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<int64_t> UserDefaults::integer(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = store_->values.find(key);
  if (it == store_->values.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

std::optional<std::vector<std::string>> UserDefaults::stringList(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = store_->values.find(key);
  if (it == store_->values.end() || !it->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : *it) {
    // One non-string element makes the whole list unreadable rather than answering part of it.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

std::optional<Bytes> UserDefaults::data(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = store_->values.find(key);
  if (it == store_->values.end() || !it->is_object()) return std::nullopt;
  auto member = it->find(kDataMember);
  if (member == it->end() || !member->is_string()) return std::nullopt;
  return base64Decode(member->get_ref<const std::string&>());
}

void UserDefaults::setString(std::string_view key, std::string_view value) {
  // Assignment replaces whatever value, of any type, the key held before.
  change([&](nlohmann::json& v) { v[std::string(key)] = std::string(value); });
}
void UserDefaults::setBoolean(std::string_view key, bool value) {
  change([&](nlohmann::json& v) { v[std::string(key)] = value; });
}
void UserDefaults::setInteger(std::string_view key, int64_t value) {
  change([&](nlohmann::json& v) { v[std::string(key)] = value; });
}
void UserDefaults::setStringList(std::string_view key, const std::vector<std::string>& value) {
  change([&](nlohmann::json& v) { v[std::string(key)] = value; });
}
void UserDefaults::setData(std::string_view key, const Bytes& value) {
  change([&](nlohmann::json& v) {
    v[std::string(key)] = nlohmann::json{{kDataMember, base64Encode(value)}};
  });
}
void UserDefaults::remove(std::string_view key) {
  // Erasing a missing key changes nothing in memory but still rewrites the file.
  change([&](nlohmann::json& v) { v.erase(std::string(key)); });
}

}  // namespace lumora
