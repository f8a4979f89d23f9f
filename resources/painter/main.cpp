// Build-time painter of the program's pictures: rasterises our SVG line icons at
// their pixel sizes and paints the logo, the application icon, the work-splash
// pictures, the folder picture and the subject-form illustration with QPainter.
//
//   pixorant_resource_painter <svg folder> <output folder> <name:size>...
//
// Writes <output>/images/icons/<name>.png for each name:size (and copies
// Accept_white.svg), and the pictures under <output>/images/images/.

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QSvgRenderer>
#include <QtEndian>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Set once by pick_cjk_font and read by cjk_font, so the family has to be picked before
// write_splash or write_main_body draws its text.
QString g_cjk_family;

// The result is false on every call, so a caller can report and give up in one return statement,
// and main can write fail(...) && ok to print the message and clear its flag together.
bool fail(const QString& msg) {
  std::fprintf(stderr, "pixorant_resource_painter: %s\n", qPrintable(msg));
  return false;
}

// Pictures that carry words need a font with Chinese glyphs.
bool pick_cjk_font() {
  const QStringList wanted = {"Noto Sans CJK SC", "Noto Sans SC", "Noto Serif CJK SC", "WenQuanYi Micro Hei",
                              "WenQuanYi Zen Hei", "Source Han Sans SC"};
  const QStringList families = QFontDatabase::families(QFontDatabase::SimplifiedChinese);
  // The order of the wanted list decides, not the order in which the system lists its families.
  for (const QString& w : wanted)
    if (families.contains(w)) {
      g_cjk_family = w;
      return true;
    }
  // With none of the preferred families installed, the first one that covers Simplified Chinese is
  // taken, so the look of the lettering can differ between machines.
  if (!families.isEmpty()) {
    g_cjk_family = families.first();
    return true;
  }
  return fail("no font with Simplified Chinese glyphs is installed (fonts-noto-cjk)");
}

// Sizes are in pixels, not points, so the text keeps its proportion to the fixed pixel rectangles
// it is drawn into whatever the screen resolution.
QFont cjk_font(int pixel_size, int weight = QFont::Normal) {
  QFont f(g_cjk_family);
  f.setPixelSize(pixel_size);
  f.setWeight(static_cast<QFont::Weight>(weight));
  f.setStyleStrategy(QFont::PreferAntialias);
  return f;
}

QImage canvas(int w, int h) {
  QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory. Without this fill, the areas around rounded corners
  // and icon strokes would show garbage.
  img.fill(Qt::transparent);
  return img;
}

bool save_png(const QImage& img, const QString& path) {
  // ARGB32 keeps the alpha channel in the PNG even where every pixel is opaque.
  if (!img.convertToFormat(QImage::Format_ARGB32).save(path, "PNG")) return fail("cannot write " + path);
  return true;
}

bool render_svg(const QString& svg, const QString& out, int size) {
  QSvgRenderer r(svg);
  if (!r.isValid()) return fail("not a valid SVG: " + svg);
  QImage img = canvas(size, size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  // The drawing is fitted to the whole square, so an SVG whose view box is not square comes out
  // stretched.
  r.render(&p, QRectF(0, 0, size, size));
  p.end();
  return save_png(img, out);
}

// The product mark: a rounded tile in the program's violet with a picture frame and
// a magnifying glass, drawn into `r`.
void draw_logo(QPainter& p, const QRectF& r) {
  // Paired with the restore at the end: write_splash goes on drawing with the same painter and
  // must get its own pen, brush and hints back.
  p.save();
  p.setRenderHint(QPainter::Antialiasing);
  // The logo is laid out in a unit square that is scaled to the shorter side and centred in r. For
  // 229 by 222, s is 222 and o is (3.5, 0), so at(0.5, 0.5) gives (114.5, 111). Lengths such as
  // radii and pen widths must be multiplied by s as well, or they would not scale with the
  // picture.
  const qreal s = std::min(r.width(), r.height());
  const QPointF o(r.x() + (r.width() - s) / 2, r.y() + (r.height() - s) / 2);
  auto at = [&](qreal x, qreal y) { return QPointF(o.x() + x * s, o.y() + y * s); };

  QLinearGradient bg(at(0, 0), at(1, 1));
  bg.setColorAt(0, QColor(170, 0, 255));
  bg.setColorAt(1, QColor(64, 96, 255));
  p.setPen(Qt::NoPen);
  p.setBrush(bg);
  p.drawRoundedRect(QRectF(at(0.02, 0.02), at(0.98, 0.98)), 0.22 * s, 0.22 * s);

  // The picture frame with hills and a sun.
  const QRectF frame(at(0.16, 0.2), at(0.66, 0.62));
  p.setBrush(QColor(255, 255, 255, 235));
  p.drawRoundedRect(frame, 0.05 * s, 0.05 * s);
  QPainterPath hills;
  hills.moveTo(at(0.19, 0.58));
  hills.lineTo(at(0.32, 0.42));
  hills.lineTo(at(0.41, 0.52));
  hills.lineTo(at(0.49, 0.45));
  hills.lineTo(at(0.63, 0.58));
  hills.closeSubpath();
  p.setBrush(QColor(120, 60, 230));
  p.drawPath(hills);
  p.setBrush(QColor(255, 190, 40));
  p.drawEllipse(at(0.27, 0.3), 0.045 * s, 0.045 * s);

  // The magnifying glass over the frame's corner.
  QPen ring(Qt::white, 0.07 * s, Qt::SolidLine, Qt::RoundCap);
  p.setPen(ring);
  // The lens is mostly transparent, so the frame's corner and the hills stay visible through it.
  p.setBrush(QColor(255, 255, 255, 60));
  const QPointF c = at(0.62, 0.6);
  const qreal rr = 0.17 * s;
  p.drawEllipse(c, rr, rr);
  QPen handle(Qt::white, 0.1 * s, Qt::SolidLine, Qt::RoundCap);
  p.setPen(handle);
  // The ring's centre line crosses the diagonal at about (0.74, 0.72), as 0.17 times 0.707 is
  // 0.12. The handle therefore starts within the ring's stroke and the two join without a gap.
  p.drawLine(at(0.75, 0.73), at(0.86, 0.84));
  p.restore();
}

bool write_logo(const QString& path, int w, int h) {
  QImage img = canvas(w, h);
  QPainter p(&img);
  draw_logo(p, QRectF(0, 0, w, h));
  p.end();
  return save_png(img, path);
}

// A Windows icon file with one 32-bit image (BGRA rows bottom-up plus the AND mask).
bool write_ico(const QString& path, int w, int h) {
  QImage img = canvas(w, h);
  {
    // The inner block destroys the painter, and so ends the drawing, before the image is
    // converted.
    QPainter p(&img);
    draw_logo(p, QRectF(0, 0, w, h));
  }
  // The icon stores colours that are not multiplied by their alpha. Taking bytes straight from the
  // premultiplied canvas would darken the half-transparent edges.
  const QImage argb = img.convertToFormat(QImage::Format_ARGB32);
  QByteArray pixels;
  for (int y = h - 1; y >= 0; --y) {
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < w; ++x) {
      const QRgb c = line[x];
      pixels.append(char(qBlue(c))).append(char(qGreen(c))).append(char(qRed(c))).append(char(qAlpha(c)));
    }
  }
  // A mask row has one bit per pixel and is padded to a multiple of 4 bytes. For a width of 80,
  // 111 / 32 is 3, giving 12 bytes, of which the first 10 carry pixels.
  const int mask_stride = ((w + 31) / 32) * 4;
  QByteArray mask;
  for (int y = h - 1; y >= 0; --y) {
    QByteArray row(mask_stride, '\0');
    const auto* line = reinterpret_cast<const QRgb*>(argb.constScanLine(y));
    for (int x = 0; x < w; ++x)
      if (qAlpha(line[x]) == 0) row[x / 8] = char(row[x / 8] | (0x80 >> (x % 8)));
    mask += row;
  }
  // Shifting the bytes out one at a time gives little-endian fields on any host.
  auto u16 = [](QByteArray& b, quint16 v) { b.append(char(v & 0xff)).append(char(v >> 8)); };
  auto u32 = [&](QByteArray& b, quint32 v) {
    u16(b, quint16(v & 0xffff));
    u16(b, quint16(v >> 16));
  };
  QByteArray dib;
  // The bitmap header starts here with its own length. The fields up to the pixel data must add up
  // to these 40 bytes, since readers find the colour rows by that length.
  u32(dib, 40);
  u32(dib, quint32(w));
  u32(dib, quint32(h * 2));  // colour rows plus mask rows
  u16(dib, 1);
  u16(dib, 32);
  u32(dib, 0);
  // For 80 by 77 this is 24640 bytes of colour plus 924 of mask, 25564 in all.
  u32(dib, quint32(pixels.size() + mask.size()));
  u32(dib, 0);
  u32(dib, 0);
  u32(dib, 0);
  u32(dib, 0);
  dib += pixels;
  dib += mask;
  QByteArray file;
  u16(file, 0);
  u16(file, 1);  // icon
  u16(file, 1);  // one image
  // The directory entry has one byte for each dimension, and 256 is written as 0.
  file.append(char(w >= 256 ? 0 : w)).append(char(h >= 256 ? 0 : h)).append('\0').append('\0');
  u16(file, 1);
  u16(file, 32);
  u32(file, quint32(dib.size()));
  // The image data follows the 6-byte file header and the single 16-byte entry, so it starts at
  // offset 22. A second image would need another entry and shift this offset.
  u32(file, 6 + 16);
  file += dib;
  QFile f(path);
  // A short write counts as a failure, just as a file that cannot be opened does.
  if (!f.open(QIODevice::WriteOnly) || f.write(file) != file.size()) return fail("cannot write " + path);
  return true;
}

// A work-splash picture: a dark rounded card with an emblem and two lines of text.
bool write_splash(const QString& path, const QString& title, const QString& note, bool search) {
  const int w = 392, h = 161;
  QImage img = canvas(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  QLinearGradient bg(0, 0, w, h);
  bg.setColorAt(0, QColor(40, 44, 52));
  bg.setColorAt(1, QColor(33, 37, 43));
  p.setPen(QPen(QColor(170, 0, 255), 2));
  p.setBrush(bg);
  // The 2-pixel outline is centred on the rectangle's edge, so the inset of 1 keeps its outer half
  // inside the picture.
  p.drawRoundedRect(QRectF(1, 1, w - 2, h - 2), 14, 14);
  if (search) {
    p.setPen(QPen(QColor(255, 121, 198), 7, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QPointF(70, 72), 28, 28);
    p.drawLine(QPointF(91, 93), QPointF(110, 112));
  } else {
    draw_logo(p, QRectF(24, 28, 100, 100));
  }
  p.setPen(QColor(240, 240, 245));
  p.setFont(cjk_font(24, QFont::Bold));
  p.drawText(QRectF(140, 38, w - 150, 40), Qt::AlignLeft | Qt::AlignVCenter, title);
  p.setPen(QColor(170, 175, 190));
  p.setFont(cjk_font(15));
  p.drawText(QRectF(140, 84, w - 150, 30), Qt::AlignLeft | Qt::AlignVCenter, note);
  // A row of progress dots under the text.
  p.setPen(Qt::NoPen);
  for (int i = 0; i < 5; ++i) {
    // The dots grow more opaque from left to right, with alpha going from 90 to 250. A sixth dot
    // would reach 290, beyond the limit of 255.
    p.setBrush(QColor(170, 0, 255, 90 + i * 40));
    p.drawEllipse(QPointF(146 + i * 16, 128), 4, 4);
  }
  p.end();
  return save_png(img, path);
}

// The layers are painted back to front: the folder's back with its tab, the sheet of paper, then
// the front flap.
bool write_folder(const QString& path) {
  const int s = 150;
  QImage img = canvas(s, s);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QPainterPath back;
  back.moveTo(14, 40);
  back.lineTo(14, 30);
  back.quadTo(14, 24, 20, 24);
  back.lineTo(58, 24);
  back.lineTo(70, 36);
  back.lineTo(130, 36);
  back.quadTo(136, 36, 136, 42);
  back.lineTo(136, 120);
  back.lineTo(14, 120);
  back.closeSubpath();
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(214, 150, 30));
  p.drawPath(back);
  p.setBrush(QColor(250, 250, 250));
  // The sheet reaches down to y = 84 but the flap starts at 60, so only its top 16 pixels remain
  // visible.
  p.drawRect(QRectF(24, 44, 102, 40));
  QLinearGradient front(0, 56, 0, 128);
  front.setColorAt(0, QColor(255, 205, 80));
  front.setColorAt(1, QColor(240, 170, 40));
  p.setBrush(front);
  QPainterPath fr;
  fr.moveTo(10, 60);
  fr.lineTo(140, 60);
  fr.lineTo(134, 122);
  fr.quadTo(133, 127, 128, 127);
  fr.lineTo(22, 127);
  fr.quadTo(17, 127, 16, 122);
  fr.closeSubpath();
  p.drawPath(fr);
  p.end();
  return save_png(img, path);
}

// The subject-recognition illustration: a product photo with the detected subject
// framed and named, and a caption.
bool write_main_body(const QString& path) {
  // The coordinates below are absolute and fitted to this size, so changing it means moving the
  // photo, the shirt, the frame and the caption too.
  const int w = 1045, h = 1122;
  QImage img = canvas(w, h);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  p.setRenderHint(QPainter::TextAntialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 44, 52));
  p.drawRoundedRect(QRectF(0, 0, w, h), 40, 40);

  // The photo.
  const QRectF photo(90, 90, 865, 760);
  QLinearGradient sky(photo.topLeft(), photo.bottomLeft());
  sky.setColorAt(0, QColor(225, 232, 245));
  sky.setColorAt(1, QColor(196, 206, 226));
  p.setBrush(sky);
  p.drawRoundedRect(photo, 24, 24);
  QPainterPath photo_shape;
  photo_shape.addRoundedRect(photo, 24, 24);
  // The floor is a plain rectangle that ends at the photo's bottom edge, 850. The clip cuts its
  // lower corners to the photo's rounded shape.
  p.setClipPath(photo_shape);
  p.setBrush(QColor(172, 150, 128));
  p.drawRect(QRectF(photo.left(), 700, photo.width(), 150));
  // The caption lies below the photo, from y = 880, and would vanish if the clip stayed on.
  p.setClipping(false);

  // A shirt on a hanger as the subject.
  p.setPen(QPen(QColor(90, 90, 100), 8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  QPainterPath hanger;
  hanger.moveTo(522, 260);
  hanger.cubicTo(522, 225, 560, 225, 560, 200);
  hanger.cubicTo(560, 175, 530, 170, 518, 188);
  p.drawPath(hanger);
  QPainterPath shirt;
  shirt.moveTo(452, 262);
  shirt.lineTo(330, 322);
  shirt.lineTo(280, 470);
  shirt.lineTo(365, 500);
  shirt.lineTo(385, 440);
  shirt.lineTo(385, 760);
  shirt.lineTo(660, 760);
  shirt.lineTo(660, 440);
  shirt.lineTo(680, 500);
  shirt.lineTo(765, 470);
  shirt.lineTo(715, 322);
  shirt.lineTo(593, 262);
  // This curve is the neckline: it runs back to the starting point and dips to about y = 290 in
  // the middle.
  shirt.cubicTo(575, 300, 470, 300, 452, 262);
  shirt.closeSubpath();
  QLinearGradient cloth(330, 262, 715, 760);
  cloth.setColorAt(0, QColor(255, 121, 198));
  cloth.setColorAt(1, QColor(170, 0, 255));
  p.setPen(QPen(QColor(120, 20, 160), 4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(cloth);
  p.drawPath(shirt);

  // The detection frame with its tag.
  QPen dash(QColor(0, 220, 140), 7, Qt::DashLine, Qt::SquareCap, Qt::MiterJoin);
  p.setPen(dash);
  p.setBrush(Qt::NoBrush);
  // The frame leaves 25 pixels beside and below the shirt's outline, which spans x from 280 to 765
  // and ends at y = 760. It has to follow any change to that outline.
  const QRectF box(255, 170, 535, 615);
  p.drawRect(box);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 200, 128));
  // The tag stands on the frame's top edge. The shift of 3 is about half the 7-pixel pen, which
  // lines its left side up with the outside of the stroke.
  const QRectF tag(box.left() - 3, box.top() - 62, 220, 62);
  p.drawRoundedRect(tag, 8, 8);
  p.setPen(Qt::white);
  p.setFont(cjk_font(36, QFont::Bold));
  p.drawText(tag, Qt::AlignCenter, QStringLiteral("主体 上衣"));

  // Caption.
  p.setPen(QColor(240, 240, 245));
  p.setFont(cjk_font(56, QFont::Bold));
  p.drawText(QRectF(0, 880, w, 90), Qt::AlignCenter, QStringLiteral("主体识别"));
  p.setPen(QColor(170, 175, 190));
  p.setFont(cjk_font(34));
  p.drawText(QRectF(0, 975, w, 60), Qt::AlignCenter, QStringLiteral("自动框出图片中的主体，只用主体搜索相似图片"));
  p.end();
  return save_png(img, path);
}

}  // namespace

int main(int argc, char** argv) {
  // Qt reads the platform when the application object is made, so this has to come first. It lets
  // the painter run on a build machine without a display, while a platform already set in the
  // environment is kept.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  const QStringList args = app.arguments();
  // The two folders are required but icon arguments are not: without them the loop below does
  // nothing and the other pictures are still painted.
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: pixorant_resource_painter <svg folder> <output folder> <name:size>...\n");
    return 2;
  }
  const QDir svg_dir(args[1]);
  const QDir out(args[2]);
  const QString icons = out.filePath("images/icons");
  const QString images = out.filePath("images/images");
  if (!QDir().mkpath(icons) || !QDir().mkpath(images)) {
    fail("cannot make " + out.path());
    return 1;
  }
  // The font database needs the application object, so this cannot move above it. Checking here
  // stops the run before any picture is written.
  if (!pick_cjk_font()) return 1;

  // Each step is written as call && ok with the call on the left, so it runs even after an earlier
  // failure. One run thus reports every problem, and the flag never turns true again.
  bool ok = true;
  for (int i = 3; i < args.size(); ++i) {
    const QStringList parts = args[i].split(':');
    bool is_int = false;
    // An argument like a:24 gives size 24. With a missing or an extra colon is_int stays false,
    // and 24px fails the conversion, so such arguments are reported and skipped.
    const int size = parts.size() == 2 ? parts[1].toInt(&is_int) : 0;
    if (!is_int || size <= 0) {
      ok = fail("bad icon argument " + args[i]) && ok;
      continue;
    }
    ok = render_svg(svg_dir.filePath(parts[0] + ".svg"), icons + "/" + parts[0] + ".png", size) && ok;
  }
  const QString accept_dst = icons + "/Accept_white.svg";
  // QFile::copy refuses to overwrite, so a repeated build would fail if the earlier copy were
  // still there.
  QFile::remove(accept_dst);
  if (!QFile::copy(svg_dir.filePath("Accept_white.svg"), accept_dst)) ok = fail("cannot copy Accept_white.svg") && ok;
  // QFile::copy carries over the source's permissions, so a read-only source would otherwise leave
  // a read-only file in the output folder.
  QFile(accept_dst).setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                   QFileDevice::ReadOther);

  ok = write_logo(images + "/logo.png", 229, 222) && ok;
  ok = write_logo(images + "/title_logo.png", 40, 39) && ok;
  ok = write_ico(images + "/icon.ico", 80, 77) && ok;
  ok = write_splash(images + "/tips.png", QStringLiteral("正在加载模型"), QStringLiteral("首次启动需要一点时间，请稍候..."),
                    false) && ok;
  ok = write_splash(images + "/search.png", QStringLiteral("正在搜索"), QStringLiteral("正在比对图库中的相似图片..."),
                    true) && ok;
  ok = write_folder(images + "/folder.png") && ok;
  ok = write_main_body(images + "/main_body.png") && ok;
  return ok ? 0 : 1;
}
