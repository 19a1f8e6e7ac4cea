/*
 * Turns a list of SVG resource paths into icons that draw themselves on demand. getIcon wraps one
 * path in a new engine, which loads the SVG once; pixmap then paints through that same renderer
 * for each size requested. An icon holds its own engine, so it stays usable after the list is
 * gone.
 */
#include "app/image_list.h"

#include <QIconEngine>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <memory>
#include <utility>

namespace {

// Renders one SVG source at each size asked for, so the picture stays sharp at every size
// the notification area or the window manager uses.
class SvgIconEngine : public QIconEngine {
  public:
    SvgIconEngine(QString source, QSize designSize)
        : source_(std::move(source)),
          designSize_(designSize),
          renderer_(std::make_shared<QSvgRenderer>(source_)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
        renderer_->render(painter, QRectF(rect));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds uninitialised pixels, which would show wherever the SVG draws
        // nothing.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        // The painter must let go of the image before its data moves into the pixmap.
        painter.end();
        return QPixmap::fromImage(std::move(image));
    }

    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override {
        // Offered to hosts that want a list of pictures (a StatusNotifierItem sends them all).
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24),
                designSize_,   QSize(48, 48), QSize(64, 64)};
    }

    QString key() const override { return QStringLiteral("card-quillon-svg"); }
    QIconEngine* clone() const override { return new SvgIconEngine(*this); }
    bool isNull() override { return !renderer_->isValid(); }

  private:
    QString source_;
    QSize designSize_;
    // Shared by clones, so copying an engine does not load the SVG again.
    std::shared_ptr<QSvgRenderer> renderer_;
};

}  // namespace

TImageList::TImageList(QStringList sources, QSize imageSize)
    : sources_(std::move(sources)), imageSize_(imageSize) {}

QIcon TImageList::getIcon(int index) const {
    // Also covers a negative status: pictureFor(-1) gives -1, so showStatus gets a null icon and
    // passes no picture.
    if (index < 0 || index >= count()) return QIcon();
    // QIcon takes ownership of the engine.
    return QIcon(new SvgIconEngine(sources_[index], imageSize_));
}

TImageList statusPictures() {
    return TImageList({QStringLiteral(":/icons/mailbox-flag-down.svg"),
                       QStringLiteral(":/icons/mailbox-flag-up.svg"),
                       QStringLiteral(":/icons/mailbox-crossed.svg")},
                      QSize(32, 32));
}
