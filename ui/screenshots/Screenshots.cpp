/*
 * Provides the stage each scene runs on, the scene registry that TORVALEN_SCREENSHOT fills during
 * static initialisation, and the renderer. The stage roots a Linux environment, a service manager
 * and the agent parts in its own temporary folder.
 */
#include "ui/screenshots/Screenshots.h"

#include <QApplication>
#include <QImage>

namespace torvalen::ui::screenshots {

ScreenshotStage::ScreenshotStage() {
    // dir_ is declared first, so its folder exists here and outlives the other members.
    env_ = std::make_unique<platform::LinuxEnv>(dir_.path());
    manager_ = std::make_unique<platform::LinuxServiceManager>(env_->registry(), env_->files(),
                                                               dir_.path());
    parts_ = std::make_unique<service::AgentParts>(
        *env_, *manager_, dir_.path() + QStringLiteral("/torvalen"), false);
}

ScreenshotStage::~ScreenshotStage() = default;

namespace {

QList<Scene>& registry() {
    // A function-local static is built on first use, whichever file's registration runs first.
    static QList<Scene> list;
    return list;
}

}  // namespace

bool addScene(const char* name, SceneFunction make) {
    registry().append(
        {QString::fromLatin1(name).replace(QLatin1Char('_'), QLatin1Char('-')), std::move(make)});
    return true;
}

const QList<Scene>& scenes() {
    return registry();
}

QImage render(QWidget& window) {
    window.setAttribute(Qt::WA_DontShowOnScreen, false);
    window.show();
    // Several event passes let layouts and posted events settle before the grab.
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    QImage image = window.grab().toImage();
    window.hide();
    return image;
}

}  // namespace torvalen::ui::screenshots
