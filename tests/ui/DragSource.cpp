// A small window that drags the files named on its command line when pressed,
// as a file manager would: the source of a real drag and drop in the tests.
// It runs until stopped.
#include <QApplication>
#include <QDrag>
#include <QMimeData>
#include <QMouseEvent>
#include <QTimer>
#include <QUrl>
#include <QWidget>
#include <iostream>

namespace {

class Source final : public QWidget {
 public:
  explicit Source(QList<QUrl> urls) : urls_(std::move(urls)) {
    setWindowTitle("drag source");
    setFixedSize(160, 80);
  }

 protected:
  void mousePressEvent(QMouseEvent*) override {
    auto* drag = new QDrag(this);
    auto* data = new QMimeData;
    data->setUrls(urls_);
    drag->setMimeData(data);
    const auto action = drag->exec(Qt::CopyAction);
    // Still running afterwards: the target fetches the data after the drop,
    // as from a file manager that stays open. The test ends this process.
    std::cout << "drag ended: " << (action == Qt::CopyAction ? "copied" : "ignored") << std::endl;
  }
  void showEvent(QShowEvent*) override {
    // Reported once the window manager has placed it.
    QTimer::singleShot(200, this, [this] {
      const auto centre = mapToGlobal(rect().center());
      std::cout << "ready " << centre.x() << " " << centre.y() << std::endl;
    });
  }

 private:
  QList<QUrl> urls_;
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QList<QUrl> urls;
  for (int i = 1; i < argc; ++i) urls.push_back(QUrl::fromLocalFile(QString::fromLocal8Bit(argv[i])));
  Source source(urls);
  source.move(20, 20);
  source.show();
  return app.exec();
}
