#pragma once
// The receiver model catalogue: models, their UART baud and position rate lists, recommended
// baud, output modes, interface choices and the model hints.
#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vox {

inline constexpr std::string_view F9P_MODEL = "ZED-F9P / NEO-F9P";
inline constexpr std::array<std::string_view, 4> MODELS{F9P_MODEL, "LC29H", "LG290P", "LB1020"};
inline constexpr std::array<std::string_view, 3> ASCII_MODELS{"LC29H", "LG290P", "LB1020"};

[[nodiscard]] bool is_ascii_model(std::string_view model);
// MODEL_UART_BAUDS entry; UART_BAUDS for a name outside the catalogue.
[[nodiscard]] std::vector<std::string> model_uart_bauds(std::string_view model);
// MODEL_UPDATE_RATES entry; {"1 Hz"} for a name outside the catalogue.
[[nodiscard]] std::vector<std::string> model_update_rates(std::string_view model);
[[nodiscard]] std::string recommended_baud(std::string_view model);
// English or Chinese ("zh") hint; empty for a name outside the catalogue.
[[nodiscard]] std::string model_hint(std::string_view model, std::string_view language);

// Union of the four baud lists in model order, each rate once.
[[nodiscard]] const std::vector<std::string>& all_bauds();
inline constexpr std::array<std::string_view, 3> OUTPUT_MODES{"RTCM + NMEA", "NMEA only", "RTCM only"};
inline constexpr std::array<std::string_view, 5> INTERFACE_OPTIONS{"UART1", "UART2", "UART0", "USB", "ALL"};

}  // namespace vox
