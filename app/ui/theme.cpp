#include "app/ui/theme.hpp"

#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>

namespace vox::ui {

namespace {

bool installed(const QString& family) {
    return QFontDatabase::families().contains(family, Qt::CaseInsensitive);
}

QFont make(const QString& family, int pt, bool bold) {
    QFont f(family);
    f.setPointSize(pt);
    f.setBold(bold);
    return f;
}

}  // namespace

QString ui_family() {
    // DejaVu Sans Condensed is close to Segoe UI's width: with the wider DejaVu Sans the frames of
    // the upper row no longer fit side by side in the window's initial width.
    for (const char* f : {"Segoe UI", "DejaVu Sans Condensed"}) {
        if (installed(QLatin1String(f))) return QLatin1String(f);
    }
    return QGuiApplication::font().family();
}

QString mono_family() {
    if (installed(QStringLiteral("Consolas"))) return QStringLiteral("Consolas");
    return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

QFont ui_font() { return make(ui_family(), 9, false); }
QFont title_font() { return make(ui_family(), 9, true); }
QFont banner_font() { return make(ui_family(), 18, true); }

QFont status_font() {
    QFont f = make(mono_family(), 10, false);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QFont text_tab_font() {
    QFont f = make(mono_family(), 9, false);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QString style_sheet() {
    // Entries, drop-downs and scroll bars keep the base style; the text areas keep default colours.
    // A style sheet font does not propagate to children, so the group box font reaches its title only.
    // Fonts are part of the sheet too: a sheet's font wins over one set on a widget.
    return QStringLiteral(R"(
QWidget { font: 9pt "%4"; }
QLabel[statusValue="true"] { font: 10pt "%5"; }
QPlainTextEdit { font: 9pt "%5"; }
QMainWindow, QWidget#root, QTabWidget > QStackedWidget > QWidget { background: %1; }
QLabel { background: %1; color: #173A57; }
QLabel#bannerText { background: %2; color: %3; padding: 12px 20px 12px 20px; font: bold 18pt "%4"; }
QLabel#bannerImage { background: %1; border: none; }
QGroupBox { background: %1; border: 1px solid #86C9EA; margin-top: 1.1em; padding-top: 2px; font: bold 9pt "%4"; }
QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; left: 8px; padding: 0 3px; color: %3; background: %1; }
QCheckBox { background: %1; color: #173A57; }
QCheckBox:hover { background: %2; }
QPushButton { background: #EAF8FF; color: %3; border: 1px solid #69BCE5; padding: 4px 7px 4px 7px; }
QPushButton:hover { background: #BFE8FA; }
QPushButton:pressed { background: #93D4F1; }
QPushButton:disabled { color: #7F9BB5; }
QTabWidget::pane { background: %1; border: 1px solid #86C9EA; }
QTabBar::tab { background: #C7EAFB; color: %3; padding: 4px 10px 4px 10px; border: 1px solid #86C9EA; border-bottom: none; margin-right: 1px; }
QTabBar::tab:selected { background: #F6FCFF; }
QTabBar::tab:hover:!selected { background: %2; }
QPlainTextEdit { background: white; color: black; }
)")
        .arg(QLatin1String(SKY_BLUE), QLatin1String(SKY_BLUE_DARK), QLatin1String(NAVY), ui_family(), mono_family());
}

}  // namespace vox::ui
