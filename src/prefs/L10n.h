#pragma once
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/Published.h"
#include "core/UserDefaults.h"

namespace lumora {

// The interface language and the two compiled-in string tables. Used on the
// main thread; views observe `langField()` and re-render on a change.
class L10n {
 public:
  enum class Lang { system, vi, en };
  using Table = std::map<std::string, std::string, std::less<>>;
  // The user's preferred languages, most preferred first ("vi_VN.UTF-8", "fr").
  using PreferredLanguages = std::function<std::vector<std::string>()>;

  static constexpr std::string_view kLanguageKey = "lumra.ui.language";

  explicit L10n(UserDefaults& defaults, PreferredLanguages preferred = environmentLanguages);

  Lang lang() const { return lang_.get(); }
  Published<Lang>& langField() { return lang_; }
  // Stored even when unchanged.
  void setLang(Lang lang);

  // `lang` itself, or for `system` the first preferred language: vi when it
  // begins with "vi", otherwise en.
  Lang effectiveLang() const;

  // The chosen language's text, else the Vietnamese one, else the key itself.
  std::string text(std::string_view key) const;
  // The lookup rule over any pair of tables.
  static std::string lookup(std::string_view key, Lang effective, const Table& vi, const Table& en);

  static std::string_view rawValue(Lang lang);
  static const Table& vietnamese();
  static const Table& english();

  // LANGUAGE (a colon-separated list), then LC_ALL, LC_MESSAGES and LANG.
  static std::vector<std::string> environmentLanguages();

 private:
  UserDefaults& defaults_;
  PreferredLanguages preferred_;
  Published<Lang> lang_{Lang::system};
};

// Fills a table text's "%d" and "%@" placeholders, in order, with `values`
// (already formatted by the caller); "%%" gives "%". Placeholders beyond the
// given values are left as they are.
std::string fillPlaceholders(std::string_view format, std::initializer_list<std::string_view> values);

}  // namespace lumora
