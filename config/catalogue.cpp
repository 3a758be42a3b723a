/*
 * Maps a receiver model name to the choices shown for it: UART baud list, position-rate list,
 * recommended baud and an English or Chinese hint. Each table is a function-local static map built
 * on first use. The maps use `std::less<>`, so a `string_view` can be looked up without building a
 * string. Each query treats an unknown name in its own way: it gets the F9P baud list, a single "1
 * Hz" rate, "115200" or an empty hint. `all_bauds` merges the per-model baud lists once into one
 * list with no repeats.
 */
#include "config/catalogue.hpp"

#include <algorithm>
#include <map>

namespace vox {
namespace {

using List = std::vector<std::string>;

// Supported UART rates per model, in drop-down order; compared as texts.
const std::map<std::string, List, std::less<>>& model_uart_baud_table() {
    static const std::map<std::string, List, std::less<>> MODEL_UART_BAUDS{
        {std::string(F9P_MODEL), {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}},
        {"LC29H", {"4800", "9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600", "3000000"}},
        {"LG290P", {"9600", "115200", "230400", "460800", "921600"}},
        {"LB1020", {"9600", "38400", "57600", "115200", "230400", "460800", "1000000", "2000000"}},
    };
    return MODEL_UART_BAUDS;
}

// Position rates per model, highest first.
const std::map<std::string, List, std::less<>>& model_update_rate_table() {
    static const std::map<std::string, List, std::less<>> MODEL_UPDATE_RATES{
        {std::string(F9P_MODEL), {"25 Hz", "20 Hz", "10 Hz", "5 Hz", "1 Hz"}},
        {"LC29H", {"10 Hz", "5 Hz", "2 Hz", "1 Hz"}},
        {"LG290P", {"20 Hz", "10 Hz", "5 Hz", "2 Hz", "1 Hz"}},
        {"LB1020", {"20 Hz", "10 Hz", "5 Hz", "1 Hz"}},
    };
    return MODEL_UPDATE_RATES;
}

// Both fields view string literals, so they stay valid for the life of the program.
struct Hint {
    std::string_view en;
    std::string_view zh;
};

const std::map<std::string, Hint, std::less<>>& model_hint_table() {
    static const std::map<std::string, Hint, std::less<>> MODEL_HINTS{
        {std::string(F9P_MODEL),
         {"UBX configuration; position rate up to 25 Hz; interface may be UART1, UART2, USB, or ALL.",
          "UBX 配置；接口可选 UART1、UART2、USB 或 ALL。"}},
        {"LC29H",
         {"PAIR configuration; position rate up to 10 Hz; UART0 baud supports up to 3,000,000 bps.",
          "PAIR/PQTM 配置；接口为当前连接串口。波特率修改后自动保存并重启。"}},
        {"LG290P",
         {"PQTM configuration; rover rate up to 20 Hz; base mode is fixed at 1 Hz.",
          "PQTM 配置；接口为当前连接串口。换速后工具切到新波特率保存。"}},
        {"LB1020",
         {"POLCFG configuration; position rate 1/5/10/20 Hz; baud supports up to 2,000,000 bps.",
          "POLCFG 配置；手册无 Survey-in 和全参数擦除命令，基站按钮配置 RTCM 输出。"}},
    };
    return MODEL_HINTS;
}

}  // namespace

// Exact, case-sensitive match against the three names in `ASCII_MODELS`; the F9P name returns
// false.
bool is_ascii_model(std::string_view model) {
    return std::find(ASCII_MODELS.begin(), ASCII_MODELS.end(), model) != ASCII_MODELS.end();
}

std::vector<std::string> model_uart_bauds(std::string_view model) {
    const auto& table = model_uart_baud_table();
    // The fallback lookup of `F9P_MODEL` cannot miss, because that name is a key of the table.
    auto it = table.find(model);
    // UART_BAUDS, the u-blox list, serves any name outside the catalogue.
    return it != table.end() ? it->second : table.find(F9P_MODEL)->second;
}

std::vector<std::string> model_update_rates(std::string_view model) {
    const auto& table = model_update_rate_table();
    auto it = table.find(model);
    return it != table.end() ? it->second : List{"1 Hz"};
}

// For example, "LC29H" or an unknown name gives "115200"; only the F9P and LG290P names get their
// own values.
std::string recommended_baud(std::string_view model) {
    if (model == F9P_MODEL) return "38400";
    if (model == "LG290P") return "460800";
    return "115200";  // LC29H, LB1020 and any other name
}

// Any language other than exactly "zh" gets the English text.
std::string model_hint(std::string_view model, std::string_view language) {
    const auto& table = model_hint_table();
    auto it = table.find(model);
    if (it == table.end()) return {};
    return std::string(language == "zh" ? it->second.zh : it->second.en);
}

// Models are walked in `MODELS` order and only rates not seen before are appended, so the list is
// not numerically sorted. The F9P's 8 rates come first. LC29H then adds 4800 and 3000000, LG290P
// adds nothing, and LB1020 adds 1000000 and 2000000, for 12 entries.
const std::vector<std::string>& all_bauds() {
    static const List ALL_BAUDS = [] {
        List out;
        for (auto model : MODELS) {
            for (const auto& b : model_uart_bauds(model)) {
                if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
            }
        }
        return out;
    }();
    return ALL_BAUDS;
}

}  // namespace vox
