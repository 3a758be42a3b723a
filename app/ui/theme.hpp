#pragma once
// The light-blue theme: colours, font families with their fallbacks, and the one style sheet
// applied to the whole window.
#include <QFont>
#include <QString>

namespace vox::ui {

inline constexpr const char* SKY_BLUE = "#DDF3FF";
inline constexpr const char* SKY_BLUE_DARK = "#B9E3F8";
inline constexpr const char* NAVY = "#0A3D78";

// "Segoe UI" when installed, else the toolkit's default proportional family.
[[nodiscard]] QString ui_family();
// "Consolas" when installed, else the system's fixed-pitch family (values and text tabs stay monospaced).
[[nodiscard]] QString mono_family();

// Base font of the window: 9 pt "Segoe UI" (the toolkit's default on Windows) or its substitute.
[[nodiscard]] QFont ui_font();
[[nodiscard]] QFont title_font();    // frame titles, 9 pt bold
[[nodiscard]] QFont banner_font();   // text banner, 18 pt bold
[[nodiscard]] QFont status_font();   // live-status values, 10 pt monospaced
[[nodiscard]] QFont text_tab_font(); // text tabs, 9 pt monospaced

// Style sheet of the whole window, by widget kind.
[[nodiscard]] QString style_sheet();

}  // namespace vox::ui
