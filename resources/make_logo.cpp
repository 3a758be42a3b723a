// Draws the window icon at 16, 24, 32, 48 and 64 px and writes resources/logo.ico (32-bit DIB entries).
// Build and run once: g++ -std=c++20 -fPIC make_logo.cpp -o make_logo $(pkg-config --cflags --libs Qt6Gui)
//   QT_QPA_PLATFORM=offscreen ./make_logo logo.ico
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QFile>
#include <QtEndian>
#include <vector>

static QImage draw(int n) {
    QImage img(n, n, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const double s = n / 64.0;
    p.scale(s, s);
    // Rounded navy tile
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#0A3D78"));
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 12, 12);
    // Sky-blue orbit rings
    QPen ring(QColor("#86C9EA"), 3.2);
    p.setPen(ring);
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(32, 34), 22, 22);
    QPen ring2(QColor("#DDF3FF"), 3.2);
    p.setPen(ring2);
    p.drawEllipse(QPointF(32, 34), 12, 12);
    // Receiver dot
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#DDF3FF"));
    p.drawEllipse(QPointF(32, 34), 4.5, 4.5);
    // Satellite at upper right
    p.setBrush(QColor("#69BCE5"));
    p.drawEllipse(QPointF(50, 15), 6.5, 6.5);
    p.end();
    return img;
}

static void put16(QByteArray& b, quint16 v) { char c[2]; qToLittleEndian(v, c); b.append(c, 2); }
static void put32(QByteArray& b, quint32 v) { char c[4]; qToLittleEndian(v, c); b.append(c, 4); }

int main(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    const std::vector<int> sizes{16, 24, 32, 48, 64};
    std::vector<QByteArray> dibs;
    for (int n : sizes) {
        QImage img = draw(n);
        QByteArray d;
        put32(d, 40); put32(d, n); put32(d, n * 2); put16(d, 1); put16(d, 32); put32(d, 0);
        const int mask_stride = ((n + 31) / 32) * 4;
        put32(d, n * n * 4 + mask_stride * n); put32(d, 0); put32(d, 0); put32(d, 0); put32(d, 0);
        for (int y = n - 1; y >= 0; --y) {
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < n; ++x) {
                QRgb px = line[x];
                char bgra[4] = {char(qBlue(px)), char(qGreen(px)), char(qRed(px)), char(qAlpha(px))};
                d.append(bgra, 4);
            }
        }
        for (int y = n - 1; y >= 0; --y) {
            QByteArray row(mask_stride, 0);
            const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
            for (int x = 0; x < n; ++x)
                if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
            d.append(row);
        }
        dibs.push_back(d);
    }
    QByteArray out;
    put16(out, 0); put16(out, 1); put16(out, quint16(sizes.size()));
    quint32 offset = 6 + 16 * sizes.size();
    for (size_t i = 0; i < sizes.size(); ++i) {
        out.append(char(sizes[i] & 0xFF)); out.append(char(sizes[i] & 0xFF)); out.append(char(0)); out.append(char(0));
        put16(out, 1); put16(out, 32); put32(out, dibs[i].size()); put32(out, offset);
        offset += dibs[i].size();
    }
    for (auto& d : dibs) out.append(d);
    QFile f(argv[1]);
    if (!f.open(QIODevice::WriteOnly)) return 1;
    f.write(out);
    return 0;
}
