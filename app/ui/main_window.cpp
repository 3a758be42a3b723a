/*
 * Builds the console window and binds its widgets both ways to a SettingsModel by key: each edit
 * calls the model's set, and each model change comes back through show_value, which fills the
 * widget with its signals blocked so that it does not echo. attach stores the model and the
 * actions and subscribes through a shared Guard that the destructor clears, so a change after the
 * window is gone is dropped. build_ui creates the frames once, and values, status texts, choice
 * lists, the config title and button states given earlier are kept in members and applied when the
 * widgets appear. Buttons, timers and posted calls run through guarded, which hands exceptions to
 * the ui_exception action.
 */
#include "app/ui/main_window.hpp"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>
#include <mutex>

#include "app/ui/theme.hpp"
#include "config/catalogue.hpp"

namespace vox::ui {

// Lets the model's listener outlive the window: a change after the window is gone is dropped.
struct MainWindow::Guard {
    // The listener holds it while it reads window and calls show_value, and the destructor holds
    // it while clearing window, so neither runs halfway through the other.
    std::mutex mu;
    MainWindow* window = nullptr;
};

namespace {

// Short converters between std::string and QString, used throughout the widget code.
QString q(const std::string& s) { return QString::fromStdString(s); }
std::string s(const QString& q) { return q.toStdString(); }

// Copies any range of values that convert to std::string, such as the catalogue lists, into a
// vector.
std::vector<std::string> texts(auto&& list) {
    std::vector<std::string> out;
    for (const auto& v : list) out.emplace_back(v);
    return out;
}

// Width of n average characters of the window's font, plus the widget's own frame and margins.
// (The widget's own font is not final before the style sheet polishes it.)
int chars_wide(const QWidget*, int n, int extra) {
    // The widget argument is not used; the measure comes from ui_font. Example: an average width
    // of 7 px, n = 22 and extra = 18 give 172 px.
    return QFontMetrics(ui_font()).averageCharWidth() * n + extra;
}

// An entry or drop-down whose preferred width is a number of characters. In a window narrower
// than the frames need (down to the minimum size) it gives up to 30 % of that width, so that the
// layout shrinks it instead of letting neighbours overlap.
template <class Base>
class CharsWide : public Base {
public:
    explicit CharsWide(int width) : width_(width) {
        // Maximum lets the layout shrink the widget below its hint but never widen it past the
        // hint; the height stays fixed.
        this->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    }
    [[nodiscard]] QSize sizeHint() const override { return {width_, Base::sizeHint().height()}; }
    [[nodiscard]] QSize minimumSizeHint() const override {
        // Example: a 200 px hint allows shrinking down to 140 px.
        return {width_ * 7 / 10, Base::minimumSizeHint().height()};
    }

private:
    int width_;
};

QLabel* caption(const QString& text) {
    auto* l = new QLabel(text);
    l->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return l;
}

// Grid of a titled frame: 5 px around every cell.
QGridLayout* frame_grid(QGroupBox* box) {
    auto* g = new QGridLayout(box);
    g->setContentsMargins(5, 5, 5, 5);
    g->setHorizontalSpacing(10);
    g->setVerticalSpacing(8);
    return g;
}

// A hint label takes the width its cells have and wraps there, rather than widening the columns.
void wrap_in_cell(QLabel* label) {
    label->setWordWrap(true);
    // Ignored keeps the label's text width from driving the column width; Preferred lets the
    // height follow the wrapped lines.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

QGroupBox* titled_frame(const QString& title, const char* name) {
    auto* box = new QGroupBox(title);
    box->setObjectName(QLatin1String(name));
    return box;
}

}  // namespace

MainWindow::MainWindow(WindowOptions options) : options_(std::move(options)), guard_(std::make_shared<Guard>()) {
    // The guard points at this window until the destructor clears it.
    guard_->window = this;
    // The icon is optional: a missing or unreadable file leaves the toolkit's default icon.
    const auto icon_path = options_.resource_dir / "resources" / "logo.ico";
    QIcon icon(QString::fromStdString(icon_path.string()));
    // An icon with no available sizes is treated as not loaded.
    if (!icon.availableSizes().isEmpty()) setWindowIcon(icon);
    setWindowTitle(QLatin1String(WINDOW_TITLE));
    resize(1380, 980);
    setMinimumSize(1180, 820);
    setFont(ui_font());
    setStyleSheet(style_sheet());
}

MainWindow::~MainWindow() {
    std::lock_guard g(guard_->mu);
    // Once this is null, a listener call from any thread returns without touching the window.
    guard_->window = nullptr;
}

void MainWindow::attach(SettingsModel& model, WindowActions actions) {
    model_ = &model;
    actions_ = std::move(actions);
    // Listeners run on the thread that set the value; a change made off the UI thread is carried
    // to the UI thread before it touches a widget.
    model.subscribe([guard = guard_](const std::string& key) {
        std::lock_guard g(guard->mu);
        MainWindow* w = guard->window;
        if (!w) return;
        // On the UI thread the widget is updated at once; from any other thread the update is
        // queued to the window's thread.
        if (QThread::currentThread() == w->thread()) {
            w->show_value(key);
        } else {
            QMetaObject::invokeMethod(w, [w, key] { w->show_value(key); }, Qt::QueuedConnection);
        }
    });
}

void MainWindow::set_close_handler(std::function<void()> fn) { close_handler_ = std::move(fn); }

void MainWindow::closeEvent(QCloseEvent* event) {
    if (!closed_) {
        // closed_ makes the close handler run only once, even if several close events arrive.
        closed_ = true;
        if (close_handler_) guarded(close_handler_);
    }
    event->accept();
}

void MainWindow::report(const std::string& error) {
    // Without a ui_exception action the error is dropped.
    if (!actions_.ui_exception) return;
    try {
        actions_.ui_exception(error);
    } catch (...) {
        // The hook itself failed (its box could not be shown): nothing more can be done.
    }
}

void MainWindow::guarded(const std::function<void()>& fn) {
    if (!fn) return;
    try {
        fn();
    } catch (const std::exception& e) {
        // The text of a std::exception is passed on; anything else is reported as "unknown error".
        report(e.what());
    } catch (...) {
        report("unknown error");
    }
}

// ---- building ----

void MainWindow::build_ui() {
    // build_ui runs only once; later calls return at once.
    if (built_) return;
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("root"));
    auto* v = new QVBoxLayout(root);
    v->setContentsMargins(8, 8, 8, 8);
    v->setSpacing(0);

    v->addWidget(build_banner());
    v->addSpacing(7);
    v->addWidget(build_serial_frame());
    v->addSpacing(8);

    auto* upper = new QWidget;
    upper->setObjectName(QStringLiteral("upperRow"));
    auto* h = new QHBoxLayout(upper);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    // No stretch factors: each frame starts from its own width and they share what is left
    // (a stretch factor would divide the whole row in proportion instead).
    h->addWidget(build_config_frame());
    h->addWidget(build_source_frame());
    v->addWidget(upper);
    v->addSpacing(8);

    v->addWidget(build_client_frame());
    v->addSpacing(8);
    v->addWidget(build_local_frame());
    v->addSpacing(8);
    v->addWidget(build_status_frame());
    v->addSpacing(8);
    // Stretch factor 1 gives all spare height to the notebook, while the frames above keep their
    // own heights.
    v->addWidget(build_notebook(), 1);
    setCentralWidget(root);

    built_ = true;
    // Values set in the model before the widgets existed are shown now, and the button states
    // recorded by set_monitor_buttons are applied.
    for (const auto& [key, binding] : bindings_) show_value(key);
    set_monitor_buttons(open_enabled_, close_enabled_);
}

QWidget* MainWindow::build_banner() {
    const auto path = options_.resource_dir / "assets" / "halcyra_banner.png";
    QPixmap image(QString::fromStdString(path.string()));
    auto* label = new QLabel;
    // Without a readable banner image, a text banner in the banner font is shown instead.
    if (!image.isNull()) {
        label->setObjectName(QStringLiteral("bannerImage"));
        label->setPixmap(image);
        label->setAlignment(Qt::AlignCenter);
    } else {
        label->setObjectName(QStringLiteral("bannerText"));
        label->setText(QLatin1String(BANNER_TEXT));
        label->setFont(banner_font());
        label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }
    return label;
}

QGroupBox* MainWindow::build_serial_frame() {
    auto* box = titled_frame(QStringLiteral("Serial connection"), "serialFrame");
    auto* g = frame_grid(box);
    g->addWidget(caption(QStringLiteral("Model")), 0, 0);
    // bound_combo returns a QWidget; the cast is to the CharsWide<QComboBox> that it made.
    auto* model = static_cast<QComboBox*>(bound_combo("model", false, 22, texts(MODELS)));
    // Picking a model adapts the window to it (value lists, recommended baud, caption, hint).
    connect(model, &QComboBox::activated, this, [this] { guarded(actions_.on_model_changed); });
    g->addWidget(model, 0, 1);
    g->addWidget(caption(QStringLiteral("COM")), 0, 2);
    auto* port = bound_combo("port", false, 48, {});
    // The port list gets its full hint width as its minimum and then expands; with stretch on
    // column 3 it takes the frame's spare width.
    port->setMinimumWidth(port->sizeHint().width());
    port->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    g->addWidget(port, 0, 3);
    g->addWidget(button(QStringLiteral("Refresh"), "refresh_ports", &WindowActions::refresh_ports), 0, 4);
    g->addWidget(caption(QStringLiteral("Connect baud")), 0, 5);
    g->addWidget(bound_combo("connect_baud", true, 12, {}), 0, 6);
    open_button_ = button(QStringLiteral("Open monitor"), "open_serial", &WindowActions::open_serial);
    close_button_ = button(QStringLiteral("Close"), "close_serial", &WindowActions::close_serial);
    g->addWidget(open_button_, 0, 7);
    g->addWidget(close_button_, 0, 8);
    g->addWidget(button(QStringLiteral("Restart module"), "restart_module", &WindowActions::restart_module), 0, 9);
    g->addWidget(button(QStringLiteral("中文"), "switch_language", &WindowActions::switch_language), 0, 10);
    g->setColumnStretch(3, 1);
    return box;
}

QGroupBox* MainWindow::build_config_frame() {
    // The title is the one stored by set_config_title, so a title set before building is kept.
    config_frame_ = titled_frame(q(config_title_), "configFrame");
    auto* g = frame_grid(config_frame_);
    g->setHorizontalSpacing(8);  // its ten columns and the source frame share the window's width
    g->addWidget(caption(QStringLiteral("Interface")), 0, 0);
    g->addWidget(bound_combo("interface", true, 12, texts(INTERFACE_OPTIONS)), 0, 1);
    g->addWidget(caption(QStringLiteral("Output")), 0, 2);
    g->addWidget(bound_combo("output_mode", false, 14, texts(OUTPUT_MODES)), 0, 3);
    g->addWidget(caption(QStringLiteral("UART baud")), 0, 4);
    g->addWidget(bound_combo("uart_baud", true, 10, {}), 0, 5);
    g->addWidget(button(QStringLiteral("Set UART baud only"), "config_uart_baud", &WindowActions::config_uart_baud), 0, 6);
    g->addWidget(caption(QStringLiteral("Position rate")), 0, 7);
    g->addWidget(bound_combo("update_rate", false, 10, {}), 0, 8);
    g->addWidget(button(QStringLiteral("Set position rate"), "config_update_rate", &WindowActions::config_update_rate), 0, 9);

    g->addWidget(caption(QStringLiteral("Survey-in sec")), 1, 0);
    g->addWidget(bound_entry("svin_sec", 10, false), 1, 1);
    g->addWidget(caption(QStringLiteral("Survey-in acc m")), 1, 2);
    g->addWidget(bound_entry("svin_acc", 10, false), 1, 3);
    g->addWidget(bound_check("save_flash", QStringLiteral("Save BBR+Flash")), 1, 4, 1, 2, Qt::AlignLeft);

    g->addWidget(button(QStringLiteral("Set selected output"), "config_output", &WindowActions::config_output), 2, 0, 1, 2);
    g->addWidget(button(QStringLiteral("Set BASE Survey-in"), "config_base", &WindowActions::config_base), 2, 2, 1, 2);
    g->addWidget(button(QStringLiteral("Restore ROVER"), "config_rover", &WindowActions::config_rover), 2, 4);
    g->addWidget(button(QStringLiteral("Query base status"), "query_status", &WindowActions::query_status), 3, 0, 1, 2);
    g->addWidget(button(QStringLiteral("Restore NMEA defaults"), "config_factory_nmea", &WindowActions::config_factory_nmea), 3, 2, 1, 2);
    g->addWidget(button(QStringLiteral("Factory clear + restart"), "config_factory_clear", &WindowActions::config_factory_clear), 3, 4);

    // Shows the model's text under MODEL_HINT_KEY, spanning the first seven columns.
    auto* hint = bound_label(MODEL_HINT_KEY);
    g->addWidget(hint, 4, 0, 1, 7, Qt::AlignLeft);
    g->setRowStretch(5, 1);  // the frame stretches to the row's height; its cells stay at the top
    return config_frame_;
}

QGroupBox* MainWindow::build_source_frame() {
    auto* box = titled_frame(QStringLiteral("External NTRIP SOURCE push, optional"), "sourceFrame");
    auto* g = frame_grid(box);
    g->addWidget(bound_check("ext_auto", QStringLiteral("Auto push RTCM while monitoring")), 0, 0, 1, 4, Qt::AlignLeft);
    g->addWidget(caption(QStringLiteral("Host")), 1, 0);
    g->addWidget(bound_entry("ext_host", 22, false), 1, 1);
    g->addWidget(caption(QStringLiteral("Port")), 1, 2);
    g->addWidget(bound_entry("ext_port", 8, false), 1, 3);
    g->addWidget(caption(QStringLiteral("Mount")), 2, 0);
    g->addWidget(bound_entry("ext_mount", 18, false), 2, 1);
    g->addWidget(caption(QStringLiteral("Source password")), 2, 2);
    g->addWidget(bound_entry("ext_password", 12, true), 2, 3);
    g->addWidget(button(QStringLiteral("Connect SOURCE"), "start_ext_source", &WindowActions::start_ext_source), 3, 0, 1, 2);
    g->addWidget(button(QStringLiteral("Disconnect"), "stop_ext_source", &WindowActions::stop_ext_source), 3, 2, 1, 2);
    // Stretch on an empty row and column past the cells keeps the fields at the top left when the
    // frame grows.
    g->setRowStretch(4, 1);
    g->setColumnStretch(4, 1);
    return box;
}

QGroupBox* MainWindow::build_client_frame() {
    auto* box = titled_frame(
        QStringLiteral("Rover NTRIP CLIENT pull: receive RTCM from caster and write into selected receiver"), "clientFrame");
    auto* g = frame_grid(box);
    g->addWidget(caption(QStringLiteral("Host")), 0, 0);
    g->addWidget(bound_entry("client_host", 24, false), 0, 1);
    g->addWidget(caption(QStringLiteral("Port")), 0, 2);
    g->addWidget(bound_entry("client_port", 8, false), 0, 3);
    g->addWidget(caption(QStringLiteral("Mount")), 0, 4);
    g->addWidget(bound_entry("client_mount", 16, false), 0, 5);
    g->addWidget(caption(QStringLiteral("User")), 0, 6);
    g->addWidget(bound_entry("client_user", 12, false), 0, 7);
    g->addWidget(caption(QStringLiteral("Password")), 0, 8);
    g->addWidget(bound_entry("client_password", 12, true), 0, 9);
    g->addWidget(bound_check("client_write", QStringLiteral("Write RTCM into current receiver serial")), 1, 0, 1, 3, Qt::AlignLeft);
    g->addWidget(button(QStringLiteral("Connect CLIENT"), "start_client", &WindowActions::start_client), 1, 3, 1, 2);
    g->addWidget(button(QStringLiteral("Disconnect CLIENT"), "stop_client", &WindowActions::stop_client), 1, 5, 1, 2);
    auto* hint = caption(QLatin1String(CLIENT_HINT));
    hint->setObjectName(QStringLiteral("clientHint"));
    wrap_in_cell(hint);
    g->addWidget(hint, 1, 7, 1, 4);
    // Column 10 is the last one the hint spans (7 to 10); stretching it gives the hint the spare
    // width.
    g->setColumnStretch(10, 1);
    return box;
}

QGroupBox* MainWindow::build_local_frame() {
    auto* box = titled_frame(QStringLiteral("Local NTRIP caster for rovers on this LAN"), "localFrame");
    auto* g = frame_grid(box);
    g->addWidget(bound_check("local_enable", QStringLiteral("Start local caster automatically when monitoring")), 0, 0, 1, 2,
                 Qt::AlignLeft);
    g->addWidget(caption(QStringLiteral("Listen port")), 0, 2);
    g->addWidget(bound_entry("local_port", 8, false), 0, 3);
    g->addWidget(caption(QStringLiteral("Mount")), 0, 4);
    g->addWidget(bound_entry("local_mount", 16, false), 0, 5);
    g->addWidget(caption(QStringLiteral("Rover user")), 0, 6);
    g->addWidget(bound_entry("local_user", 12, false), 0, 7);
    g->addWidget(caption(QStringLiteral("Rover password")), 0, 8);
    g->addWidget(bound_entry("local_password", 12, true), 0, 9);
    g->addWidget(button(QStringLiteral("Start local caster"), "start_local_caster", &WindowActions::start_local_caster), 1, 0, 1, 2);
    g->addWidget(button(QStringLiteral("Stop local caster"), "stop_local_caster", &WindowActions::stop_local_caster), 1, 2, 1, 2);
    auto* hint = bound_label(LOCAL_HINT_KEY);
    wrap_in_cell(hint);
    g->addWidget(hint, 1, 4, 1, 7);
    g->setColumnStretch(10, 1);
    return box;
}

QGroupBox* MainWindow::build_status_frame() {
    // Each row holds two caption and key pairs: entries 0 and 2 are captions, and entries 1 and 3
    // are the status keys.
    static const char* const LAYOUT[5][4] = {
        {"Position", "pos", "Fix", "fix"},
        {"TMODE3", "tmode", "Survey-in", "svin"},
        {"Base 1005/1006", "base", "RTCM counts", "rtcm"},
        {"Rover CLIENT", "client", "External SOURCE", "ext"},
        {"Local caster", "local", "GNSS signal avg", "signal"},
    };
    auto* box = titled_frame(QStringLiteral("Live status"), "statusFrame");
    auto* g = new QGridLayout(box);
    g->setContentsMargins(5, 3, 5, 3);
    g->setHorizontalSpacing(10);
    g->setVerticalSpacing(6);
    for (int row = 0; row < 5; ++row) {
        for (int pair = 0; pair < 2; ++pair) {
            auto* cap = caption(QLatin1String(LAYOUT[row][pair * 2]));
            cap->setMinimumWidth(chars_wide(cap, 16, 0));
            const std::string key = LAYOUT[row][pair * 2 + 1];
            auto it = status_.find(key);
            // A status text set before the frame existed is taken from status_; otherwise the
            // value starts as a dash.
            auto* value = caption(it == status_.end() ? QStringLiteral("-") : q(it->second));
            value->setObjectName(q("status_" + key));
            value->setProperty("statusValue", true);
            value->setFont(status_font());
            value->setTextInteractionFlags(Qt::TextSelectableByMouse);
            // Ignored horizontally, so a long status text does not widen the columns.
            value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            status_labels_[key] = value;
            g->addWidget(cap, row, pair * 2);
            g->addWidget(value, row, pair * 2 + 1);
        }
    }
    // Only the value columns 1 and 3 stretch; the captions keep their minimum of 16 characters.
    g->setColumnStretch(1, 1);
    g->setColumnStretch(3, 1);
    return box;
}

QTabWidget* MainWindow::build_notebook() {
    auto* nb = new QTabWidget;
    nb->setObjectName(QStringLiteral("notebook"));
    nmea_text_ = text_tab(nb, QStringLiteral("Raw NMEA"));
    rtcm_text_ = text_tab(nb, QStringLiteral("RTCM decoded"));
    log_text_ = text_tab(nb, QStringLiteral("Log"));

    auto* manual = new QWidget;
    manual->setObjectName(QStringLiteral("manualSend"));
    auto* h = new QHBoxLayout(manual);
    h->setContentsMargins(8, 8, 8, 8);
    h->setSpacing(10);
    h->addWidget(caption(QStringLiteral("Mode")));
    // The manual send mode is a fixed read-only list of HEX and ASCII.
    h->addWidget(bound_combo(MANUAL_MODE_KEY, false, 8, {"HEX", "ASCII"}));
    auto* text = bound_entry(MANUAL_TEXT_KEY, 90, false);
    text->setMinimumWidth(text->sizeHint().width());
    text->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    h->addWidget(text, 1);
    h->addWidget(button(QStringLiteral("Send"), "manual_send", &WindowActions::manual_send));
    h->setAlignment(Qt::AlignTop);
    nb->addTab(manual, QStringLiteral("Manual send"));
    return nb;
}

QPlainTextEdit* MainWindow::text_tab(QTabWidget* notebook, const QString& title) {
    auto* frame = new QWidget;
    auto* h = new QHBoxLayout(frame);
    h->setContentsMargins(0, 0, 0, 0);
    auto* text = new QPlainTextEdit;
    // The object name is "text_" followed by the tab's title, for example "text_Log".
    text->setObjectName(QStringLiteral("text_") + title);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(text_tab_font());
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Lines beyond max_tab_lines drop off the top of the document.
    text->setMaximumBlockCount(options_.max_tab_lines);
    text->setUndoRedoEnabled(false);  // an undo history would keep every dropped line alive
    h->addWidget(text);
    notebook->addTab(frame, title);
    return text;
}

// ---- bound widgets ----

QWidget* MainWindow::bound_combo(const std::string& key, bool editable, int chars,
                                 const std::vector<std::string>& values) {
    // Width in average characters plus the arrow; a read-only list with fixed entries is made
    // wide enough for its longest entry as well.
    int width = chars_wide(nullptr, chars, 18);
    // Example: a read-only combo of 22 characters at 7 px starts at 172 px; an entry 160 px wide
    // in the font raises it to 190 px.
    if (!editable) {
        const QFontMetrics fm(ui_font());
        for (const auto& v : values) width = std::max(width, fm.horizontalAdvance(q(v)) + 30);
    }
    auto* c = new CharsWide<QComboBox>(width);
    c->setObjectName(q(key));
    c->setEditable(editable);
    c->setMinimumContentsLength(1);
    c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    // Choices that set_choices stored before this combo was built take priority over the defaults
    // passed in here.
    if (choices_.find(key) == choices_.end()) choices_[key] = values;
    for (const auto& v : choices_[key]) c->addItem(q(v));
    if (editable) {
        // Typing never adds items; the typed text goes to the model on each edit.
        c->setInsertPolicy(QComboBox::NoInsert);
        connect(c, &QComboBox::editTextChanged, this, [this, key](const QString& t) {
            if (model_) model_->set(key, s(t));
        });
    } else {
        // activated fires only when the user picks an item, not when show_value or set_choices
        // change the index, so those changes are not written back.
        connect(c, &QComboBox::activated, this, [this, key, c](int i) {
            if (model_ && i >= 0) model_->set(key, s(c->itemText(i)));
        });
    }
    bindings_[key] = {editable ? Kind::EditableCombo : Kind::ReadOnlyCombo, c};
    return c;
}

QWidget* MainWindow::bound_entry(const std::string& key, int chars, bool masked) {
    auto* e = new CharsWide<QLineEdit>(chars_wide(nullptr, chars, 8));
    e->setObjectName(q(key));
    if (masked) e->setEchoMode(QLineEdit::Password);
    // textEdited, unlike textChanged, is not emitted by setText, so values shown by show_value do
    // not flow back to the model.
    connect(e, &QLineEdit::textEdited, this, [this, key](const QString& t) {
        if (model_) model_->set(key, s(t));
    });
    bindings_[key] = {Kind::Entry, e};
    return e;
}

QWidget* MainWindow::bound_check(const std::string& key, const QString& text) {
    auto* c = new QCheckBox(text);
    c->setObjectName(q(key));
    // toggled also fires on setChecked, which is why show_value blocks signals while it sets the
    // box.
    connect(c, &QCheckBox::toggled, this, [this, key](bool on) {
        if (model_) model_->set(key, on);
    });
    bindings_[key] = {Kind::Check, c};
    return c;
}

QLabel* MainWindow::bound_label(const std::string& key) {
    auto* l = caption(QString());
    l->setObjectName(q(key));
    bindings_[key] = {Kind::Label, l};
    return l;
}

QPushButton* MainWindow::button(const QString& text, const char* name, std::function<void()> WindowActions::*action) {
    auto* b = new QPushButton(text);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    // action is a pointer to a member of WindowActions and is read from actions_ at click time, so
    // actions attached after building are the ones used.
    connect(b, &QPushButton::clicked, this, [this, action] { guarded(actions_.*action); });
    return b;
}

void MainWindow::show_value(const std::string& key) {
    auto it = bindings_.find(key);
    // Keys without a widget, and calls made before attach, are ignored.
    if (it == bindings_.end() || !model_) return;
    QWidget* w = it->second.widget;
    const QString text = q(model_->text(key));
    // Signals are blocked while the widget is set, so the change is not written back to the model.
    QSignalBlocker block(w);
    switch (it->second.kind) {
    case Kind::ReadOnlyCombo: {
        auto* c = static_cast<QComboBox*>(w);
        const int i = c->findText(text, Qt::MatchExactly);
        // A value outside the list (a saved port that is not plugged in) is still shown.
        c->setPlaceholderText(i < 0 ? text : QString());
        // With i = -1 no item is selected, and the placeholder carries the value.
        c->setCurrentIndex(i);
        break;
    }
    case Kind::EditableCombo: {
        auto* c = static_cast<QComboBox*>(w);
        // Equal text is not set again, so the cursor and selection of a field being typed into
        // stay where they are.
        if (c->currentText() != text) c->setEditText(text);
        break;
    }
    case Kind::Entry: {
        auto* e = static_cast<QLineEdit*>(w);
        if (e->text() != text) e->setText(text);
        break;
    }
    case Kind::Check:
        // A check box reads the model's flag, not its text.
        static_cast<QCheckBox*>(w)->setChecked(model_->flag(key));
        break;
    case Kind::Label:
        static_cast<QLabel*>(w)->setText(text);
        break;
    }
}

// ---- View ----

QPlainTextEdit* MainWindow::text_area(TextTab tab) const {
    switch (tab) {
    case TextTab::RawNmea: return nmea_text_;
    case TextTab::RtcmDecoded: return rtcm_text_;
    case TextTab::Log: return log_text_;
    }
    // Reached only for a value outside the enum; append_lines then does nothing.
    return nullptr;
}

void MainWindow::append_lines(TextTab tab, const std::vector<std::string>& lines) {
    QPlainTextEdit* text = text_area(tab);
    if (!text || lines.empty()) return;
    QString batch;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The lines are joined with newlines and appended in one call, so a whole batch costs a
        // single append.
        if (i) batch += QLatin1Char('\n');
        batch += q(lines[i]);
    }
    // One paragraph per line; the document drops its oldest blocks beyond the maximum block count.
    text->appendPlainText(batch);
    QScrollBar* bar = text->verticalScrollBar();
    // The view follows the newest line: the scroll bar is moved to its maximum after each batch.
    bar->setValue(bar->maximum());
}

void MainWindow::set_status(const std::string& key, const std::string& text) {
    // The text is kept even before the labels exist; build_status_frame reads it from here.
    status_[key] = text;
    if (auto it = status_labels_.find(key); it != status_labels_.end()) it->second->setText(q(text));
}

void MainWindow::set_monitor_buttons(bool open_enabled, bool close_enabled) {
    // Remembered so that build_ui can apply the states when it creates the buttons later.
    open_enabled_ = open_enabled;
    close_enabled_ = close_enabled;
    if (open_button_) open_button_->setEnabled(open_enabled);
    if (close_button_) close_button_->setEnabled(close_enabled);
}

void MainWindow::show_error(const std::string& title, const std::string& text) {
    QMessageBox::critical(this, q(title), q(text));
}

bool MainWindow::ask_yes_no(const std::string& title, const std::string& text) {
    // No is the default button, so pressing Enter alone answers no.
    return QMessageBox::question(this, q(title), q(text), QMessageBox::Yes | QMessageBox::No, QMessageBox::No) ==
           QMessageBox::Yes;
}

void MainWindow::set_choices(const std::string& key, const std::vector<std::string>& values) {
    choices_[key] = values;
    auto it = bindings_.find(key);
    if (it == bindings_.end()) return;
    // The key must be bound to a combo box, as this cast requires; choices for a key that is not
    // bound yet are stored for bound_combo.
    auto* c = static_cast<QComboBox*>(it->second.widget);
    {
        QSignalBlocker block(c);
        const QString edit = c->currentText();
        c->clear();
        for (const auto& v : values) c->addItem(q(v));
        // An editable combo keeps the text the user had typed, which clear() would otherwise
        // empty.
        if (c->isEditable()) c->setEditText(edit);
    }
    // Called outside the blocker's scope; show_value blocks signals itself and selects the model's
    // value in the new list.
    show_value(key);
}

void MainWindow::set_config_title(const std::string& text) {
    config_title_ = text;
    if (config_frame_) config_frame_->setTitle(q(text));
}

void MainWindow::arm_timer(int ms, std::function<void()> fn) {
    // The window is the timer's context object, so the call is dropped if the window is destroyed
    // first; errors go through guarded.
    QTimer::singleShot(ms, this, [this, fn = std::move(fn)] { guarded(fn); });
}

void MainWindow::post_to_ui(std::function<void()> fn) {
    // Queued to the window's thread, so a worker thread can hand UI work to the event loop.
    QMetaObject::invokeMethod(this, [this, fn = std::move(fn)] { guarded(fn); }, Qt::QueuedConnection);
}

}  // namespace vox::ui
