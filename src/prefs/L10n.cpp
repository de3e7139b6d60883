/*
 * Resolves interface text from two JSON string tables compiled into the binary. The table is
 * picked from a stored language choice or, for the system choice, from the user's preferred
 * languages. The constructor reads the stored choice, setLang writes it back and publishes it, and
 * text() combines effectiveLang() with lookup(). Each table is parsed into a static map on first
 * use.
 */
#include "prefs/L10n.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

namespace lumora {

namespace embedded {
std::string_view stringTable_vi();
std::string_view stringTable_en();
}  // namespace embedded

namespace {

// Bad JSON or JSON that is not an object gives an empty table, so every lookup falls through to
// the next source. Non-string values are dropped one by one.
L10n::Table parseTable(std::string_view json) {
  L10n::Table table;
  auto parsed = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return table;
  for (const auto& [key, value] : parsed.items())
    if (value.is_string()) table.emplace(key, value.get<std::string>());
  return table;
}

// Empty items are skipped, so "vi::en:" yields vi and en. The loop stops after an item that has no
// separator behind it.
void splitInto(std::vector<std::string>& out, std::string_view list, char separator) {
  while (!list.empty()) {
    auto end = list.find(separator);
    auto item = list.substr(0, end);
    if (!item.empty()) out.emplace_back(item);
    if (end == std::string_view::npos) break;
    list.remove_prefix(end + 1);
  }
}

}  // namespace

L10n::L10n(UserDefaults& defaults, PreferredLanguages preferred)
    : defaults_(defaults), preferred_(std::move(preferred)) {
  // Any other stored text, including none, leaves the default system choice in place.
  auto stored = defaults_.string(kLanguageKey);
  if (stored == "vi")
    lang_.set(Lang::vi);
  else if (stored == "en")
    lang_.set(Lang::en);
}

void L10n::setLang(Lang lang) {
  defaults_.setString(kLanguageKey, rawValue(lang));
  lang_.set(lang);
}

L10n::Lang L10n::effectiveLang() const {
  const Lang chosen = lang_.get();
  if (chosen != Lang::system) return chosen;
  // With no provider or an empty list, en applies. For example "vi_VN.UTF-8" starts with vi and
  // gives Lang::vi, while "fr" gives en.
  std::string first = "en";
  if (preferred_) {
    auto languages = preferred_();
    if (!languages.empty()) first = languages.front();
  }
  return first.starts_with("vi") ? Lang::vi : Lang::en;
}

std::string L10n::text(std::string_view key) const {
  return lookup(key, effectiveLang(), vietnamese(), english());
}

std::string L10n::lookup(std::string_view key, Lang effective, const Table& vi, const Table& en) {
  // Any value other than vi selects the English table, including system. text() passes
  // effectiveLang(), so system is already resolved there.
  const Table& chosen = effective == Lang::vi ? vi : en;
  if (auto it = chosen.find(key); it != chosen.end()) return it->second;
  // Vietnamese is the fallback language.
  if (auto it = vi.find(key); it != vi.end()) return it->second;
  // A key missing from both tables is shown as itself, so an untranslated key stays visible.
  return std::string(key);
}

std::string_view L10n::rawValue(Lang lang) {
  switch (lang) {
    case Lang::vi: return "vi";
    case Lang::en: return "en";
    case Lang::system: break;
  }
  // system and any value outside the enumerators both give "system".
  return "system";
}

const L10n::Table& L10n::vietnamese() {
  // A function-local static: parsed once, and its initialisation is thread-safe under the language
  // rules.
  static const Table table = parseTable(embedded::stringTable_vi());
  return table;
}

const L10n::Table& L10n::english() {
  static const Table table = parseTable(embedded::stringTable_en());
  return table;
}

std::vector<std::string> L10n::environmentLanguages() {
  std::vector<std::string> out;
  // LANGUAGE entries come first, in their listed order. Each single-valued variable follows only
  // when it is set and non-empty.
  if (const char* list = std::getenv("LANGUAGE")) splitInto(out, list, ':');
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* value = std::getenv(name); value && *value) out.emplace_back(value);
  return out;
}

std::string fillPlaceholders(std::string_view format, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(format.size());
  auto next = values.begin();
  // A single pass. A '%' at the very end, or followed by any other character, is copied literally.
  // For example "%d of %@ (%%)" with {"3","5"} gives "3 of 5 (%)", and with only {"3"} gives "3 of
  // %@ (%)".
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      const char kind = format[i + 1];
      if (kind == '%') {
        out += '%';
        ++i;
        continue;
      }
      // Once the values run out, the placeholder falls through and is copied one character at a
      // time.
      if ((kind == 'd' || kind == '@') && next != values.end()) {
        out += *next++;
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

}  // namespace lumora
