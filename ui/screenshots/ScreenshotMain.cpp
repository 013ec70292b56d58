// Renders every registered window scene into the folder given as the first argument; further
// arguments pick scenes by name.

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QStyleFactory>
#include <QTextStream>
#include <algorithm>

#include "ui/FormUnits.h"
#include "ui/screenshots/Screenshots.h"

using namespace torvalen::ui::screenshots;

int main(int argc, char** argv) {
    // Pictures look the same on every machine: no desktop, 96 dpi, no scaling, one style.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // With scaling off and a factor of 1, the grab has the widget's logical pixel size.
    qputenv("QT_ENABLE_HIGHDPI_SCALING", "0");
    qputenv("QT_SCALE_FACTOR", "1");
    qputenv("TORVALEN_NO_SYSLOG", "1");
    QApplication app(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setFont(torvalen::ui::defaultFormFont());

    QTextStream err(stderr);
    const QStringList args = QApplication::arguments();
    // A missing output folder ends the run with exit code 2.
    if (args.size() < 2) {
        err << "usage: torvalen_screenshots <folder> [scene...]\n";
        return 2;
    }
    const QDir out(args.at(1));
    // mkpath(".") creates the folder together with any missing parents.
    if (!out.mkpath(QStringLiteral("."))) {
        err << "cannot create " << out.path() << "\n";
        return 1;
    }
    // The remaining arguments must match the dash form of scene names, e.g. "mail-settings".
    const QStringList wanted = args.mid(2);
    int written = 0;
    for (const Scene& scene : scenes()) {
        if (!wanted.isEmpty() && !wanted.contains(scene.name)) continue;
        // Each scene gets a fresh stage. The window, declared after it, is destroyed first at the
        // end of the iteration.
        ScreenshotStage stage;
        std::unique_ptr<QWidget> window = scene.make(stage);
        // The first failure stops the run with 1; pictures written before it stay.
        if (!window) {
            err << scene.name << ": no window\n";
            return 1;
        }
        const QString file = out.filePath(scene.name + QStringLiteral(".png"));
        if (!render(*window).save(file)) {
            err << "cannot write " << file << "\n";
            return 1;
        }
        QTextStream(stdout) << file << "\n";
        ++written;
    }
    if (written == 0) err << "no scene rendered\n";
    // Exits with 0 when something was written or no scene is registered. Names that matched
    // nothing give 1.
    return written > 0 || scenes().isEmpty() ? 0 : 1;
}
