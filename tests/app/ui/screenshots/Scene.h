#pragma once

#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

namespace vuvo::screenshots {

// One picture: a view in one state. `build` makes the widget to photograph (the program owns
// and deletes it); anything the view needs (a model in that state, its stores) is kept alive by
// the widget, e.g. as children or through a context object parented to it.
struct Scene {
    QString name; // file name without extension: lower case, words joined by '-'
    std::function<std::unique_ptr<QWidget>()> build;
};

// The scenes of each part of the interface, gathered by the program. Each part adds its own
// source file that defines its function.
std::vector<Scene> panelScenes();
std::vector<Scene> windowScenes();

} // namespace vuvo::screenshots
