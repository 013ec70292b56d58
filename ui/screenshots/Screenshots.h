#pragma once

#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QWidget>
#include <functional>
#include <memory>

#include "platform/LinuxEnv.h"
#include "platform/LinuxServiceManager.h"
#include "service/AgentParts.h"

// Pictures of the windows for the user guide. A window adds a scene with one line in a source
// file of the `torvalen_screenshots` program:
//
//   TORVALEN_SCREENSHOT(setup_window) { ...; return window; }
//
// The body receives a fresh `ScreenshotStage` as `stage` and returns the window to render
// (filled, not shown); the picture is written as "<name>.png" with '_' turned into '-'.
namespace torvalen::ui::screenshots {

// A whole agent in a temporary installation folder of its own: its hive, list file and event
// log live there, so a scene can store settings and resources as an administrator would.
class ScreenshotStage {
public:
    ScreenshotStage();
    ~ScreenshotStage();
    QString folder() const { return dir_.path(); }
    service::AgentParts& parts() { return *parts_; }

private:
    QTemporaryDir dir_;
    std::unique_ptr<platform::LinuxEnv> env_;
    std::unique_ptr<platform::LinuxServiceManager> manager_;
    std::unique_ptr<service::AgentParts> parts_;
};

using SceneFunction = std::function<std::unique_ptr<QWidget>(ScreenshotStage& stage)>;

struct Scene {
    QString name;
    SceneFunction make;
};

// Adds a scene; returns true so that it can initialise a static.
bool addScene(const char* name, SceneFunction make);
const QList<Scene>& scenes();

// Renders a window as it is shown at 96 dpi: its client area, without the desktop's frame.
QImage render(QWidget& window);

}  // namespace torvalen::ui::screenshots

#define TORVALEN_SCREENSHOT(name)                                           \
    static std::unique_ptr<QWidget> torvalenScene_##name(                   \
        ::torvalen::ui::screenshots::ScreenshotStage& stage);               \
    [[maybe_unused]] static const bool torvalenSceneAdded_##name =          \
        ::torvalen::ui::screenshots::addScene(#name, torvalenScene_##name); \
    static std::unique_ptr<QWidget> torvalenScene_##name(                   \
        [[maybe_unused]] ::torvalen::ui::screenshots::ScreenshotStage& stage)
