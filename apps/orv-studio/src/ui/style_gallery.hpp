#pragma once
// Every widget style and view helper side by side, for looking at both themes and for the tests
// that sample their colours. render() restyles the widgets already built from the palette in force.

#include <QWidget>

#include <vector>

#include "ui/kit.hpp"

namespace ui {

class StyleGallery : public QWidget {
  Q_OBJECT
 public:
  explicit StyleGallery(QWidget* parent = nullptr);
  void render();

 private:
  struct Swatch {
    Frame* frame;
    theme::ContainerStyle (*style)(const theme::StudioPalette&);
  };
  std::vector<Swatch> containers_;
  std::vector<Frame*> stripes_;
  std::vector<std::pair<RowButton*, int>> buttons_;
  Frame* card_ = nullptr;
  Frame* card_head_ = nullptr;
  Frame* card_foot_ = nullptr;
  Text* card_title_ = nullptr;
  TabBar* main_tabs_ = nullptr;
  TabBar* page_tabs_ = nullptr;
  RowButton* icon_on_ = nullptr;
  RowButton* icon_off_ = nullptr;
  IconTextRow* keycap_ = nullptr;
  Frame* root_ = nullptr;
};

}  // namespace ui
