// The feature stage of a scan job. This file holds a stand-in until the stage
// (detector, batch loader, save process, end marker) is built: it reads nothing
// and says so in the log, so a job ends at once without storing anything.

#include "jobs/image_scan.h"

namespace pixorant {

void ImageScan::get_feature_and_save_data() {
  logger.error("The feature stage of scan jobs is not part of this build; nothing was read for " + folder);
}

}  // namespace pixorant
