// Draws the program's icon and images into a folder (Resources/images of the tree).
// Run by scripts/make-images.sh; the output is committed, so the product build never
// needs this program.
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTextStream>

#include <cstdio>
#include <functional>
#include <vector>

namespace {

// The palette shared by the drawing functions: the two blues make the mark's gradient (and the
// glyph colour on a white tile), the ink colour is for dark buttons and text, and the grey is for
// the feedback bubble.
const QColor kBlue(72, 86, 255);
const QColor kDeepBlue(30, 46, 241);
const QColor kInk(14, 14, 14);
const QColor kGrey(102, 102, 102);

using Draw = std::function<void(QPainter&, const QSizeF&)>;

// Paints into a premultiplied image, filled transparent first so untouched pixels stay clear. It
// then converts to plain ARGB32, so colour channels are no longer scaled by alpha when written
// out. The callback gets the image size as QSizeF, so drawings that scale to it fit any size they
// are rendered at.
QImage render(const QSize& size, const Draw& draw)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    draw(p, QSizeF(size));
    p.end();
    return image.convertToFormat(QImage::Format_ARGB32);
}

// On failure it reports on stderr and returns false, which main folds into its exit status. On
// success it prints the name and pixel size.
bool savePng(const QDir& dir, const QString& name, const QImage& image)
{
    const QString path = dir.filePath(name);
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    std::printf("%s %dx%d\n", qPrintable(name), image.width(), image.height());
    return true;
}

// A microphone in a box of the given size, centred: capsule, cradle, stem and foot.
void drawMicrophone(QPainter& p, const QRectF& box, const QColor& color)
{
    const qreal w = box.width();
    const qreal h = box.height();
    // One eleventh of the width, but never below 1.5 px. For example, the 14 px indicator box
    // gives 14/11 ≈ 1.27, so 1.5 is used.
    const qreal stroke = qMax<qreal>(1.5, w / 11.0);
    const QPointF c = box.center();
    const qreal capsuleW = w * 0.34;
    const qreal capsuleH = h * 0.50;
    // The capsule is 34% of the width and 50% of the height, starting 6% down. A corner radius of
    // half its width rounds both ends into a pill. For the 14×20 indicator box this is 4.76×10 px.
    const QRectF capsule(c.x() - capsuleW / 2, box.top() + h * 0.06, capsuleW, capsuleH);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawRoundedRect(capsule, capsuleW / 2, capsuleW / 2);

    QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    const qreal cradleW = w * 0.62;
    // The cradle's box ends at the capsule's bottom and is 0.8 times as tall as it is wide. Qt arc
    // angles are in sixteenths of a degree, counter-clockwise from three o'clock, so a start of
    // 180° with a span of 180° draws the lower half: a U under the capsule.
    const QRectF cradle(c.x() - cradleW / 2, capsule.bottom() - cradleW * 0.80, cradleW, cradleW * 0.80);
    p.drawArc(cradle, 180 * 16, 180 * 16);
    const qreal stemTop = cradle.bottom();
    const qreal footY = box.top() + h * 0.92;
    p.drawLine(QPointF(c.x(), stemTop), QPointF(c.x(), footY));
    p.drawLine(QPointF(c.x() - w * 0.20, footY), QPointF(c.x() + w * 0.20, footY));
}

// The microphone with a slash through it, the slash cut free of the glyph.
void drawMicrophoneOff(QPainter& p, const QRectF& box, const QColor& color)
{
    drawMicrophone(p, box, color);
    const QPointF from(box.left() + box.width() * 0.16, box.top() + box.height() * 0.10);
    const QPointF to(box.right() - box.width() * 0.16, box.bottom() - box.height() * 0.06);
    const qreal stroke = qMax<qreal>(1.5, box.width() / 11.0);
    // Clear mode erases a band three strokes wide along the slash, through the glyph and down to
    // transparency. The mode is then set back to SourceOver before the slash itself is drawn one
    // stroke wide, leaving a one-stroke gap on each side. Without that reset the second line would
    // erase too.
    p.setCompositionMode(QPainter::CompositionMode_Clear);
    p.setPen(QPen(Qt::transparent, stroke * 3, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(QPen(color, stroke, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(from, to);
}

// The product mark: a rounded square with the microphone and two sound waves.
void drawMark(QPainter& p, const QRectF& box, bool onBlue)
{
    // The tile's corner radius is 24% of its width. On blue the tile is white with a blue glyph;
    // otherwise it is a diagonal blue gradient with a white glyph.
    const qreal r = box.width() * 0.24;
    if (onBlue) {
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
    } else {
        QLinearGradient g(box.topLeft(), box.bottomRight());
        g.setColorAt(0, kBlue);
        g.setColorAt(1, kDeepBlue);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
    }
    p.drawRoundedRect(box, r, r);
    const QColor glyph = onBlue ? kBlue : Qt::white;
    const qreal inset = box.width() * 0.26;
    // The microphone box is inset 26% at each side, 18% at the top and 16% at the bottom. For the
    // 56 px logo mark that is 26.88×36.96 px.
    const QRectF mic = box.adjusted(inset, box.height() * 0.18, -inset, -box.height() * 0.16);
    drawMicrophone(p, mic, glyph);

    const qreal stroke = qMax<qreal>(1.0, box.width() / 20.0);
    p.setPen(QPen(glyph, stroke, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The waves are centred 40% down, at radii of 0.26 and 0.35 of the width. Each arc spans 70°,
    // centred on three o'clock (−35° to +35°) or nine o'clock (145° to 215°). At 64 px the stroke
    // is 3.2 px; at 16 px the floor of 1 px applies.
    const QPointF c(box.center().x(), box.top() + box.height() * 0.40);
    for (int i = 1; i <= 2; ++i) {
        const qreal rad = box.width() * (0.17 + 0.09 * i);
        const QRectF arc(c.x() - rad, c.y() - rad, 2 * rad, 2 * rad);
        p.drawArc(arc, -35 * 16, 70 * 16);
        p.drawArc(arc, 145 * 16, 70 * 16);
    }
}

void drawText(QPainter& p, const QPointF& baseline, const QString& text, const QFont& font,
              const QColor& color)
{
    // The glyphs are filled as a path with no pen, so they keep their exact outline. The point
    // given is the left end of the baseline.
    QPainterPath path;
    path.addText(baseline, font, text);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawPath(path);
}

QFont latinFont(int pixelSize, int weight)
{
    // When a family is not installed, Qt picks a substitute. The images therefore depend on the
    // fonts of the machine that runs this program.
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

QFont chineseFont(int pixelSize)
{
    QFont font(QStringLiteral("WenQuanYi Micro Hei"));
    font.setPixelSize(pixelSize);
    return font;
}

void drawCross(QPainter& p, const QSizeF& s, const QColor& color)
{
    // The margin is 28% of the width, so in an 18 px button the strokes run from 5.04 to 12.96.
    // The pen is a fixed 1.6 px at any size.
    const qreal m = s.width() * 0.28;
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(m, m), QPointF(s.width() - m, s.height() - m));
    p.drawLine(QPointF(s.width() - m, m), QPointF(m, s.height() - m));
}

void drawDash(QPainter& p, const QSizeF& s, const QColor& color)
{
    const qreal m = s.width() * 0.26;
    p.setPen(QPen(color, 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(m, s.height() / 2), QPointF(s.width() - m, s.height() / 2));
}

// A speech bubble with three lines of text.
void drawFeedback(QPainter& p, const QSizeF& s)
{
    const QColor color = kGrey;
    QPainterPath bubble;
    // The bubble is inset 1 px and fills the top 72%. The tail is a wedge from 28% to 52% of the
    // width, reaching 1 px above the bottom. united() merges the two outlines, so the seam between
    // them is not stroked.
    bubble.addRoundedRect(QRectF(1, 1, s.width() - 2, s.height() * 0.72), 2, 2);
    QPainterPath tail;
    tail.moveTo(s.width() * 0.28, s.height() * 0.72);
    tail.lineTo(s.width() * 0.28, s.height() - 1);
    tail.lineTo(s.width() * 0.52, s.height() * 0.72);
    p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(bubble.united(tail));
    // Half-pixel y positions centre the 1.2 px pen on a pixel row, so the lines stay sharp.
    p.drawLine(QPointF(4, 4.5), QPointF(s.width() - 4, 4.5));
    p.drawLine(QPointF(4, 7.5), QPointF(s.width() - 6, 7.5));
}

// Windows icon file with 32-bit DIB entries (colour bottom-up, then an empty AND mask).
bool saveIco(const QDir& dir, const QString& name, const std::vector<QImage>& images)
{
    QByteArray data;
    QDataStream out(&data, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    // The icon directory header: reserved 0, type 1 for an icon, then the number of images.
    out << quint16(0) << quint16(1) << quint16(images.size());
    std::vector<QByteArray> payloads;
    for (const QImage& source : images) {
        const QImage image = source.convertToFormat(QImage::Format_ARGB32);
        const int w = image.width();
        const int h = image.height();
        // Mask rows are padded to whole 32-bit words: 16 px gives 4 bytes a row, 48 px gives 8.
        const int maskStride = ((w + 31) / 32) * 4;
        QByteArray dib;
        QDataStream d(&dib, QIODevice::WriteOnly);
        d.setByteOrder(QDataStream::LittleEndian);
        // A 40-byte BITMAPINFOHEADER. The height is doubled because an icon entry counts the
        // colour rows and the mask rows together; planes 1, 32 bits, no compression. The size
        // field is colour plus mask bytes, e.g. 16 px: 1024 + 64 = 1088.
        d << quint32(40) << qint32(w) << qint32(2 * h) << quint16(1) << quint16(32) << quint32(0)
          << quint32(w * h * 4 + maskStride * h) << qint32(0) << qint32(0) << quint32(0) << quint32(0);
        // Rows go bottom-up, and each pixel is written byte by byte as B, G, R, A, so the layout
        // does not depend on the host's byte order.
        for (int y = h - 1; y >= 0; --y) {
            const QRgb* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < w; ++x)
                d << quint8(qBlue(row[x])) << quint8(qGreen(row[x])) << quint8(qRed(row[x]))
                  << quint8(qAlpha(row[x]));
        }
        // An all-zero AND mask leaves every pixel to the alpha channel.
        dib.append(QByteArray(maskStride * h, '\0'));
        payloads.push_back(dib);
    }
    // Image data starts after the 6-byte header and one 16-byte directory entry per image; for the
    // five icons, at offset 86.
    quint32 offset = 6 + 16 * quint32(images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const int w = images[i].width();
        // A width or height byte of 0 means 256. The width is used for both because every image is
        // square. Then come colour count 0, reserved 0, one plane, 32 bits, the data size and its
        // offset.
        out << quint8(w >= 256 ? 0 : w) << quint8(w >= 256 ? 0 : w) << quint8(0) << quint8(0) << quint16(1)
            << quint16(32) << quint32(payloads[i].size()) << offset;
        offset += quint32(payloads[i].size());
    }
    for (const QByteArray& payload : payloads)
        data.append(payload);
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size()) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(file.fileName()));
        return false;
    }
    std::printf("%s %zu sizes\n", qPrintable(name), images.size());
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // The application object exists before any painting because text and font lookup need it.
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    // mkpath(".") creates the folder itself and any missing parents. A usage error exits with 2, a
    // failed folder with 1.
    QDir dir(QString::fromLocal8Bit(argv[1]));
    if (!dir.mkpath(QStringLiteral(".")))
        return 1;

    // Each result is combined with &=, so every file is still attempted after a failure, and any
    // failure makes the exit status 1.
    bool ok = true;
    const QSize button(18, 18);
    ok &= savePng(dir, QStringLiteral("ic_minimize_white.png"),
                  render(button, [](QPainter& p, const QSizeF& s) { drawDash(p, s, Qt::white); }));
    ok &= savePng(dir, QStringLiteral("ic_close_white.png"),
                  render(button, [](QPainter& p, const QSizeF& s) { drawCross(p, s, Qt::white); }));
    ok &= savePng(dir, QStringLiteral("ic_minimize_black.png"),
                  render(button, [](QPainter& p, const QSizeF& s) { drawDash(p, s, kInk); }));
    ok &= savePng(dir, QStringLiteral("ic_close_black.png"),
                  render(button, [](QPainter& p, const QSizeF& s) { drawCross(p, s, kInk); }));
    ok &= savePng(dir, QStringLiteral("ic_feedback.png"),
                  render(QSize(14, 14), [](QPainter& p, const QSizeF& s) { drawFeedback(p, s); }));

    const QSize indicator(36, 36);
    // The 14×20 box is centred in the 36 px indicator at (18, 18). The "off" variant widens it 2
    // px on each side, still centred, and the whole glyph grows with it because every size is a
    // fraction of the box.
    const QRectF micBox(11, 8, 14, 20);
    ok &=
        savePng(dir, QStringLiteral("ic_mic_on.png"),
                render(indicator, [&](QPainter& p, const QSizeF&) { drawMicrophone(p, micBox, Qt::white); }));
    // The lambdas capture micBox by reference; this works because render calls the callback before
    // returning.
    ok &= savePng(dir, QStringLiteral("ic_mic_off.png"), render(indicator, [&](QPainter& p, const QSizeF&) {
                      drawMicrophoneOff(p, micBox.adjusted(-2, 0, 2, 0), Qt::white);
                  }));

    // Login header: white mark and white name on the blue gradient.
    ok &= savePng(dir, QStringLiteral("img_logo.png"), render(QSize(250, 64), [](QPainter& p, const QSizeF&) {
                      // The 56 px mark sits 4 px from the top and bottom of the 64 px image. The
                      // name and the subtitle below it have baselines at 34 and 56.
                      drawMark(p, QRectF(2, 4, 56, 56), true);
                      drawText(p, QPointF(72, 34), QStringLiteral("Vesk"), latinFont(30, QFont::Bold),
                               Qt::white);
                      drawText(p, QPointF(73, 56), QStringLiteral("语音直播助手"), chineseFont(16),
                               QColor(255, 255, 255, 220));
                  }));
    // Main window: blue mark and dark name on the light body.
    ok &= savePng(dir, QStringLiteral("img_vesk_logo.png"),
                  render(QSize(127, 38), [](QPainter& p, const QSizeF&) {
                      // The 32 px mark leaves 3 px above and below in the 38 px image.
                      drawMark(p, QRectF(1, 3, 32, 32), false);
                      drawText(p, QPointF(40, 27), QStringLiteral("Vesk"), latinFont(22, QFont::Bold), kInk);
                  }));

    std::vector<QImage> icons;
    // Each icon size is drawn on its own rather than scaled down, because stroke widths follow the
    // size with floors. The wave stroke, for example, is 1 px at 16 and 3.2 px at 64.
    for (int size : {16, 24, 32, 48, 64})
        icons.push_back(render(QSize(size, size), [](QPainter& p, const QSizeF& s) {
            drawMark(p, QRectF(QPointF(0, 0), s), false);
        }));
    ok &= saveIco(dir, QStringLiteral("vesk.ico"), icons);
    return ok ? 0 : 1;
}
