#pragma once
// What the galleries page does for its tree, its picture grid and the buttons of its
// information panels: open the file manager, recount or rescan a gallery, rebuild its
// index, list its failed pictures and identify them again, search by a picture, and
// rescan every gallery after a question. Each takes the window first and runs on the
// GUI thread; the slow work goes to the job queues, the count and the search.

#include <QString>
#include <QStringList>

#include "ui/behaviours/info_panels.h"

namespace pixorant {

class WindowContext;

// Shows `imagePath` (absolute, links resolved) selected in the file manager. Not
// checked first: a missing path still goes to the file manager.
void openInFolder(WindowContext& window, const QString& imagePath);
// Tells the user the figures are being recounted, then recounts the gallery in the
// background; the panel shows the new figures on the next click.
void push_gallery_info(WindowContext& window, const QString& folder_path);
// A rescan of the gallery, and a rebuild (or a queued one) of its index.
void tree_scan_in_folder(WindowContext& window, const QString& folder);
void make_faiss_index_tree(WindowContext& window, const QString& category);
// The gallery's failed pictures in an application-modal dialog (replacing the one
// opened before); its "重新识别异常图片" hands them to re_identify.
void show_exception_image_table(WindowContext& window, const QString& folder);
// An "exception" scan job of `folder` limited to the listed pictures.
void re_identify(WindowContext& window, const QString& folder, const QStringList& exception_image_list);
// The previous queries searched again (the picture's own search is in picture_details.h).
void re_search_image(WindowContext& window, int msg);
// 1 shows the tips splash, 2 closes it, anything else does nothing.
void show_tip(WindowContext& window, int msg);
// Asks "你确定要更新全部图库吗?" without waiting; on Yes every gallery is rescanned.
void update_all_pictures(WindowContext& window);

// The six operations above bound to the window, for the folder panel's buttons.
FolderPanelActions folder_panel_actions(WindowContext& window);

}  // namespace pixorant
