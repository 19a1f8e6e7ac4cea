// The form's image list of status pictures: mailboxes of 32 by 32 pixels with transparent
// backgrounds, drawn from SVG sources at whatever size a viewer asks for (the notification
// area asks for its own). Picture 0 is the idle one (flag lowered), 1 the busy one (flag
// raised), 2 the error one (crossed out).
#pragma once

#include <QIcon>
#include <QSize>
#include <QString>
#include <QStringList>

class TImageList {
  public:
    TImageList(QStringList sources, QSize imageSize);

    int count() const { return static_cast<int>(sources_.size()); }
    QSize imageSize() const { return imageSize_; }
    // The picture at `index` as a new icon object; a null icon for an index out of range.
    QIcon getIcon(int index) const;

  private:
    QStringList sources_;
    QSize imageSize_;
};

// The status pictures from the program's resources.
TImageList statusPictures();
