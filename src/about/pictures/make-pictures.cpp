// Draws the program's pictures into PNG files. The PNGs in this folder are
// its output; run it again after changing a drawing:
//   cmake --build <build> --target ordenix_make_pictures
//   QT_QPA_PLATFORM=offscreen <build>/ordenix_make_pictures src/about/pictures
#include "common/Fonts.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QFont>
#include <QDir>
#include <QTextStream>
#include <functional>

namespace {

const QColor kNavy(24, 52, 120);
const QColor kBlue(54, 104, 196);
const QColor kSky(192, 192, 255);
const QColor kPaper(255, 255, 255);
const QColor kGold(232, 176, 48);
const QColor kSteel(110, 118, 130);

using Draw = std::function<void(QPainter &, double w, double h)>;

bool save(const QString &dir, const QString &name, int w, int h, const Draw &draw, int scale = 1)
{
    QImage img(w * scale, h * scale, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.scale(scale, scale);
    draw(p, w, h);
    p.end();
    const QString file = QDir(dir).filePath(scale == 1 ? name + ".png"
                                                        : name + "@" + QString::number(scale) + "x.png");
    if (!img.save(file, "PNG")) {
        QTextStream(stderr) << "cannot write " << file << "\n";
        return false;
    }
    return true;
}

// An envelope on a blue archive drawer: the program's icon.
void drawIcon(QPainter &p, double w, double h)
{
    const double u = w / 32.0;
    p.setPen(QPen(kNavy, 1.2 * u));
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(2 * u, 12 * u, 28 * u, 18 * u), 2.5 * u, 2.5 * u);
    // drawer handle
    p.setBrush(kSky);
    p.drawRoundedRect(QRectF(11 * u, 22 * u, 10 * u, 4 * u), 1.2 * u, 1.2 * u);
    // envelope sticking out of the drawer
    QRectF env(6 * u, 2 * u, 20 * u, 14 * u);
    p.setBrush(kPaper);
    p.drawRect(env);
    QPainterPath flap;
    flap.moveTo(env.topLeft());
    flap.lineTo(env.center().x(), env.top() + 8 * u);
    flap.lineTo(env.topRight());
    p.setBrush(Qt::NoBrush);
    p.drawPath(flap);
    // the front of the drawer again, over the envelope's lower part
    p.setBrush(kBlue);
    p.drawRoundedRect(QRectF(2 * u, 16 * u, 28 * u, 14 * u), 2.5 * u, 2.5 * u);
    p.setBrush(kSky);
    p.drawRoundedRect(QRectF(11 * u, 21 * u, 10 * u, 4 * u), 1.2 * u, 1.2 * u);
    (void)h;
}

// The About box's logo: the icon drawn large beside a stack of letters.
void drawLogo(QPainter &p, double w, double h)
{
    // soft band behind the picture
    QLinearGradient g(0, 0, w, 0);
    g.setColorAt(0, QColor(226, 232, 250));
    g.setColorAt(1, QColor(255, 255, 255, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(0, 4, w, h - 8), 10, 10);

    // three letters flying into the drawer
    for (int i = 0; i < 3; ++i) {
        p.save();
        p.translate(118 + i * 30, 20 + (i % 2) * 16);
        p.rotate(-12 + i * 9);
        QRectF env(0, 0, 40, 27);
        p.setPen(QPen(kNavy, 1.5));
        p.setBrush(kPaper);
        p.drawRect(env);
        QPainterPath flap;
        flap.moveTo(env.topLeft());
        flap.lineTo(env.center().x(), 15);
        flap.lineTo(env.topRight());
        p.setBrush(Qt::NoBrush);
        p.drawPath(flap);
        p.setPen(Qt::NoPen);
        p.setBrush(kGold);
        p.drawRect(QRectF(30, 3, 7, 6));
        p.restore();
    }
    // the archive drawer
    p.save();
    p.translate(14, 12);
    drawIcon(p, 80, 80);
    p.restore();
}

// A sheet of paper with a paper clip over its corner: the attachment icon.
void drawAttachment(QPainter &p, double w, double h)
{
    const double u = w / 32.0;
    QPainterPath sheet;
    sheet.moveTo(6 * u, 3 * u);
    sheet.lineTo(20 * u, 3 * u);
    sheet.lineTo(26 * u, 9 * u);
    sheet.lineTo(26 * u, 29 * u);
    sheet.lineTo(6 * u, 29 * u);
    sheet.closeSubpath();
    p.setPen(QPen(kNavy, 1.2 * u));
    p.setBrush(kPaper);
    p.drawPath(sheet);
    p.setBrush(kSky);
    QPainterPath fold;
    fold.moveTo(20 * u, 3 * u);
    fold.lineTo(20 * u, 9 * u);
    fold.lineTo(26 * u, 9 * u);
    fold.closeSubpath();
    p.drawPath(fold);
    p.setPen(QPen(QColor(150, 160, 190), 1.2 * u));
    for (int i = 0; i < 5; ++i)
        p.drawLine(QPointF(10 * u, (14 + 3 * i) * u), QPointF(22 * u, (14 + 3 * i) * u));
    // clip
    p.setPen(QPen(kSteel, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath clip;
    clip.moveTo(11 * u, 12 * u);
    clip.lineTo(11 * u, 3 * u);
    clip.arcTo(QRectF(8 * u, 0, 6 * u, 6 * u), 0, 180);
    clip.lineTo(8 * u, 15 * u);
    clip.arcTo(QRectF(8 * u, 12 * u, 6 * u, 6 * u), 180, 180);
    p.drawPath(clip);
    (void)h;
}

// A paper clip lying at a slant.
void drawPaperClip(QPainter &p, double w, double h)
{
    const double u = w / 32.0;
    p.translate(w / 2, h / 2);
    p.rotate(-35);
    p.translate(-w / 2, -h / 2);
    p.setPen(QPen(kSteel, 2.2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    QPainterPath clip;
    clip.moveTo(18 * u, 10 * u);
    clip.lineTo(18 * u, 24 * u);
    clip.arcTo(QRectF(12 * u, 21 * u, 6 * u, 6 * u), 0, -180);
    clip.lineTo(12 * u, 6 * u);
    clip.arcTo(QRectF(12 * u, 2 * u, 9 * u, 8 * u), 180, -180);
    clip.lineTo(21 * u, 27 * u);
    clip.arcTo(QRectF(8.5 * u, 23 * u, 12.5 * u, 8 * u), 0, -180);
    clip.lineTo(8.5 * u, 10 * u);
    p.drawPath(clip);
}

// The word beside a toolbar picture.
QFont toolbarFont() { return Fonts::arialPixels(10, true); }

// Toolbar picture: a small document with the word Form.
void drawForm(QPainter &p, double w, double h)
{
    p.setPen(QPen(kNavy, 1));
    p.setBrush(kPaper);
    p.drawRect(QRectF(2.5, 1.5, 11, 15));
    p.setPen(QPen(kBlue, 1));
    for (int i = 0; i < 4; ++i)
        p.drawLine(QPointF(4.5, 4.5 + 3 * i), QPointF(11.5, 4.5 + 3 * i));
    p.setPen(Qt::black);
    p.setFont(toolbarFont());
    p.drawText(QRectF(16, 0, w - 16, h), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("Form"));
}

// Toolbar picture: a small table with the word List.
void drawList(QPainter &p, double w, double h)
{
    p.setPen(QPen(kNavy, 1));
    p.setBrush(kPaper);
    p.drawRect(QRectF(1.5, 2.5, 14, 13));
    p.setBrush(kSky);
    p.drawRect(QRectF(1.5, 2.5, 14, 3));
    p.setPen(QPen(kBlue, 1));
    p.drawLine(QPointF(6.5, 5.5), QPointF(6.5, 15.5));
    for (int i = 1; i < 4; ++i)
        p.drawLine(QPointF(1.5, 5.5 + 2.5 * i), QPointF(15.5, 5.5 + 2.5 * i));
    p.setPen(Qt::black);
    p.setFont(toolbarFont());
    p.drawText(QRectF(19, 0, w - 19, h), Qt::AlignVCenter | Qt::AlignLeft, QStringLiteral("List"));
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QString dir = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    bool ok = true;
    for (int size : {16, 32, 48, 64, 128})
        ok &= save(dir, QStringLiteral("icon-%1").arg(size), size, size, drawIcon);
    for (int scale : {1, 2}) {
        ok &= save(dir, QStringLiteral("logo"), 225, 97, drawLogo, scale);
        ok &= save(dir, QStringLiteral("attachment"), 32, 32, drawAttachment, scale);
        ok &= save(dir, QStringLiteral("paperclip"), 32, 32, drawPaperClip, scale);
        ok &= save(dir, QStringLiteral("form"), 44, 18, drawForm, scale);
        ok &= save(dir, QStringLiteral("list"), 44, 18, drawList, scale);
    }
    return ok ? 0 : 1;
}
