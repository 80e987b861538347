// A Qt generic plugin that the end-to-end tests load into the real programs
// (QT_QPA_GENERIC_PLUGINS=tarnwellprobe, QT_PLUGIN_PATH=<its folder>). It changes nothing in the
// program: every 50 ms it writes the state of the named widgets to the file named by
// TARNWELL_PROBE_FILE (replaced atomically, only when it changed), and it logs the characters
// that reach the focused widget. The programs know nothing of it; without the two variables it is
// never loaded.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QGenericPlugin>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QSaveFile>
#include <QSet>
#include <QTimer>
#include <QWidget>

namespace {

// The number of different colours in the widget's rendering (sampled), so a test can tell a
// drawn picture from an empty area.
int ColourCount(QWidget* widget) {
  const QImage image = widget->grab().toImage();
  QSet<QRgb> colours;
  const int step = qMax(1, qMin(image.width(), image.height()) / 64);
  for (int y = 0; y < image.height(); y += step)
    for (int x = 0; x < image.width(); x += step)
      colours.insert(image.pixel(x, y));
  return static_cast<int>(colours.size());
}

class StateProbe : public QObject {
 public:
  explicit StateProbe(QString fileName) : FFileName(std::move(fileName)) {
    FClock.start();
    QObject::connect(&FTimer, &QTimer::timeout, this, [this] { WriteState(); });
    FTimer.start(50);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::KeyPress && watched == QApplication::focusWidget()) {
      const auto* key = static_cast<QKeyEvent*>(event);
      FKeys.append(QJsonObject{{"widget", watched->objectName()},
                               {"text", key->text()},
                               {"ms", static_cast<double>(FClock.elapsed())}});
    }
    return false;
  }

 private:
  void WriteState() {
    if (!FFiltering && qApp != nullptr) {
      qApp->installEventFilter(this);
      FFiltering = true;
    }
    QJsonObject widgets;
    for (QWidget* widget : QApplication::allWidgets()) {
      if (widget->objectName().isEmpty() || widget->objectName().startsWith("qt_"))
        continue;
      const QPoint origin = widget->mapToGlobal(QPoint(0, 0));
      QJsonObject state{{"class", widget->metaObject()->className()},
                        {"visible", widget->isVisible()},
                        {"enabled", widget->isEnabled()},
                        {"x", origin.x()},
                        {"y", origin.y()},
                        {"width", widget->width()},
                        {"height", widget->height()}};
      if (widget->isWindow()) {
        state["title"] = widget->windowTitle();
        state["window"] = static_cast<double>(widget->winId());
        state["active"] = widget->isActiveWindow();
      }
      if (auto* edit = qobject_cast<QLineEdit*>(widget))
        state["text"] = edit->text();
      else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
        state["text"] = button->text();
        state["checked"] = button->isChecked();
      } else if (auto* label = qobject_cast<QLabel*>(widget))
        state["text"] = label->text();
      else if (widget->children().isEmpty() && widget->isVisible())
        state["colours"] = ColourCount(widget);
      widgets[widget->objectName()] = state;
    }
    const QWidget* focus = QApplication::focusWidget();
    const QJsonObject root{{"widgets", widgets},
                           {"focus", focus != nullptr ? focus->objectName() : QString()},
                           {"keys", FKeys}};
    const QByteArray text = QJsonDocument(root).toJson(QJsonDocument::Compact);
    if (text == FLastWritten)
      return;
    QSaveFile file(FFileName);
    if (file.open(QIODevice::WriteOnly) && file.write(text) == text.size() && file.commit())
      FLastWritten = text;
  }

  QString FFileName;
  QTimer FTimer;
  QElapsedTimer FClock;
  QJsonArray FKeys;
  QByteArray FLastWritten;
  bool FFiltering = false;
};

class StateProbePlugin : public QGenericPlugin {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID QGenericPluginFactoryInterface_iid FILE "probe.json")

 public:
  QObject* create(const QString& key, const QString&) override {
    const QString fileName = qEnvironmentVariable("TARNWELL_PROBE_FILE");
    if (key.compare("tarnwellprobe", Qt::CaseInsensitive) != 0 || fileName.isEmpty())
      return nullptr;
    return new StateProbe(fileName);
  }
};

}  // namespace

#include "StateProbe.moc"
