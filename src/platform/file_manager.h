#pragma once
// Showing a file in the desktop's file manager.

#include <QString>

namespace pixorant::platform {

// Asks the file manager to show `absolute_path` selected (org.freedesktop.FileManager1
// ShowItems on the session bus); where no file manager answers, opens the folder that
// holds it with the desktop's handler for folders. Returns at once; no shell is run
// and nothing is reported.
void show_in_file_manager(const QString& absolute_path);

}  // namespace pixorant::platform
