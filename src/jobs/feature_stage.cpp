// The feature stage of a scan job, the body of the scan process: it settles which
// pictures to read, starts the save stage, reads the pictures in batches, turns
// every batch into picture records and hands them to the save stage, then sends
// the end marker and waits for the save stage to end.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>

#include "core/crash_points.h"
#include "core/id_worker.h"
#include "core/settings.h"
#include "imaging/custom_dataset.h"
#include "imaging/decode_budget.h"
#include "jobs/image_scan.h"
#include "jobs/scan_sizing.h"
#include "models/onnx_model.h"
#include "pipeline/vector_identity.h"

namespace pixorant {

namespace {

void console(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

const ordered_json* job_value(const JobParam& job, const char* key) {
  if (!job.is_object()) return nullptr;
  const auto it = job.find(key);
  return it == job.end() ? nullptr : &*it;
}

std::string job_text(const JobParam& job, const char* key) {
  const ordered_json* v = job_value(job, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The loader reads a flag of its own: it follows the job's stop event, whoever
// sets it (the window's stop message, the save stage after a failure).
class LoaderStop {
 public:
  explicit LoaderStop(std::shared_ptr<StopEvent> event)
      : event_(std::move(event)), flag_(std::make_shared<std::atomic<bool>>(event_->is_set())) {
    // Short waits: the job's end waits for this thread, and a stop reaches the
    // readers within a few milliseconds.
    thread_ = std::thread([this] {
      while (!done_.load()) {
        if (event_->wait(kStepMs)) {
          flag_->store(true);
          return;
        }
      }
    });
  }
  ~LoaderStop() {
    done_.store(true);
    thread_.join();
  }
  LoaderStop(const LoaderStop&) = delete;
  LoaderStop& operator=(const LoaderStop&) = delete;
  const StopSignal& flag() const { return flag_; }

 private:
  static constexpr int kStepMs = 5;
  std::shared_ptr<StopEvent> event_;
  StopSignal flag_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void fill_unrecognised_records(std::vector<ImageFeatureRecord>& records, const BatchData& batch, const JobParam& job) {
  bool any_empty = false;
  for (const auto& r : records) any_empty |= !r.filled;
  if (!any_empty) return;
  const ordered_json* folder = job_value(job, "folder");
  if (!folder || !folder->is_string()) return;
  static IdWorker id_worker;
  const ordered_json* main_body = job_value(job, "main_body");
  const auto make = [&](const std::string& path, const std::string& error, const cv::Mat& picture,
                        cv::Size picture_size) {
    ImageFeatureRecord r;
    r.filled = true;
    r.id = id_worker.get_id();
    r.file_name = last_path_component(path);
    r.path = path;
    r.folder = folder->get<std::string>();
    r.image_info = error;
    r.main_body = main_body ? json_truthy(*main_body) : false;
    r.img_feature = "";
    r.img_copy = picture;
    r.picture_size = picture_size;
    r.thumbnail_folder = job_text(job, "thumbnail_folder");
    r.scan_or_in = job_text(job, "scan_or_in");
    return r;
  };
  // The failed step returned one empty record per loaded picture and nothing for
  // the pictures that could not be read: every picture of the batch gets its own.
  std::vector<ImageFeatureRecord> out;
  out.reserve(batch.img_paths.size() + batch.errors.size());
  for (size_t i = 0; i < batch.img_paths.size(); ++i) {
    if (i < records.size() && records[i].filled) {
      out.push_back(std::move(records[i]));
    } else {
      // The thumbnail when the batch has one: no box string needs the picture's pixels.
      const cv::Mat& picture = i < batch.thumbnails.size() && !batch.thumbnails[i].empty() ? batch.thumbnails[i]
                               : i < batch.origin_img_datas.size()                       ? batch.origin_img_datas[i]
                                                                                          : cv::Mat();
      out.push_back(make(batch.img_paths[i], kBatchNotRecognisedText, picture,
                         i < batch.picture_sizes.size() ? batch.picture_sizes[i] : cv::Size()));
    }
  }
  bool errors_present = false;
  for (size_t i = batch.img_paths.size(); i < records.size(); ++i) {
    errors_present = true;
    out.push_back(std::move(records[i]));
  }
  if (!errors_present)
    for (const auto& [path, error] : batch.errors) out.push_back(make(path, error, cv::Mat(), cv::Size()));
  records = std::move(out);
}

namespace {

void log_batch(const BatchData& batch) {
  console("process_feature_data: " + std::to_string(batch.img_paths.size()) + " pictures, " +
          std::to_string(batch.errors.size()) + " unreadable, done " + (batch.done ? "true" : "false"));
}

}  // namespace

bool ImageScan::hand_over(std::vector<ImageFeatureRecord> image_features, const BatchData& batch) {
  fill_unrecognised_records(image_features, batch, recognition_param);
  if (!features_output_queue.put(FeaturesItem::batch(std::move(image_features)))) {
    logger.warning("process_feature_data: the save stage has ended; the batch is not stored");
    return false;
  }
  crash_point("scan.batch_handed_over");
  return true;
}

void ImageScan::process_batches(CustomDataLoader& data_loader) {
  // Two batches are recognised at once: the next one starts while the last pictures
  // of the one before are still in detection or in the model, so that no processor
  // waits for a batch's slowest picture. Their records go to the save stage in the
  // order the batches came.
  struct InFlight {
    std::shared_ptr<const BatchData> batch;
    std::future<std::vector<ImageFeatureRecord>> records;
  };
  std::optional<InFlight> in_flight;
  const auto finish = [&]() {
    InFlight f = std::move(*in_flight);
    in_flight.reset();
    return hand_over(f.records.get(), *f.batch);
  };
  data_loader.begin_iteration();
  for (bool more = true; more;) {
    // A batch's pictures go once its records are handed over.
    std::optional<BatchData> batch = data_loader.next_batch();
    if (!batch) break;
    more = !batch->done;
    log_batch(*batch);
    if (stop_signal->is_set()) {
      console("process_feature_data: stopped by the stop signal");
      continue;
    }
    auto shared = std::make_shared<const BatchData>(std::move(*batch));
    InFlight next{shared, std::async(std::launch::async, [this, shared] {
                    return image_feature_detector->get_feature_data(*shared, recognition_param);
                  })};
    if (in_flight && !finish()) {
      next.records.wait();
      return;
    }
    in_flight = std::move(next);
  }
  if (in_flight) finish();
}

void ImageScan::close() {
  features_output_queue.put_end_marker();
  save_process.join();
}

namespace {

// The models of a scan, built on a thread of their own from the moment the job knows
// it will read a picture: their decrypt and the parse of a net per processor then
// run beside the walk of the gallery instead of after it.
class ModelLoad {
 public:
  using Made = PipelineOutcome<std::unique_ptr<ImageFeatureDetector>>;
  ModelLoad(std::optional<std::string> cid, ImageFeatureDetector::Options options)
      : cid_(std::move(cid)), options_(std::move(options)) {}
  ModelLoad(const ModelLoad&) = delete;
  ModelLoad& operator=(const ModelLoad&) = delete;
  // Whatever ends the job waits for the load (its nets use the process's libraries).
  ~ModelLoad() {
    if (made_.valid()) made_.wait();
  }
  void start() {
    if (made_.valid() || taken_) return;
    made_ = std::async(std::launch::async, [cid = cid_, options = options_]() -> Made {
      try {
        return ImageFeatureDetector::create(cid, options);
      } catch (const std::exception& e) {
        return Made::failure(e.what());
      } catch (...) {
        return Made::failure("unknown failure");
      }
    });
  }
  Made take() {
    start();
    taken_ = true;
    return made_.get();
  }

 private:
  std::optional<std::string> cid_;
  ImageFeatureDetector::Options options_;
  std::future<Made> made_;
  bool taken_ = false;
};

}  // namespace

void ImageScan::get_feature_and_save_data() {
  logger.info("get feature start...");
  const ordered_json* exception_list = job_value(recognition_param, "exception_image_list");
  const bool listed = exception_list && exception_list->is_array() && !exception_list->empty();

  // What the models are built for is known before the walk: the machine and the job.
  const ordered_json* cid_value = job_value(recognition_param, "cid");
  std::optional<std::string> cid;
  if (cid_value && cid_value->is_string()) cid = cid_value->get<std::string>();
  const int processors = logical_processor_count();
  const int nets = feature_nets_for_processors(processors);
  const ordered_json* main_body = job_value(recognition_param, "main_body");
  const bool subjects = main_body ? json_truthy(*main_body) : false;
  // Before the model, reading and detection threads start, so that they share a few
  // arenas (kScanArenas).
  share_scan_arenas();
  const double used_memory_gb = free_memory_gb();
  const auto available_bytes = static_cast<std::uint64_t>(used_memory_gb * kGiB);
  // Subject detection gets the processors as the feature model does: a detector net
  // for each picture in detection, and a batch that gives each of them a picture.
  const int detection_slots = subjects ? detection_slots_for_machine(processors, available_bytes) : 1;
  // Each net works on rows of its own with one thread; the reading threads' own
  // resizes then run on their threads too instead of waiting for OpenCV's pool.
  set_inference_threads(kScanInferenceThreads);
  ImageFeatureDetector::Options detector_options = feature_options.detector;
  if (!detector_options.models) detector_options.models = installed_model_factory(nets, detection_slots);
  if (!detector_options.detection_slots) detector_options.detection_slots = detection_slots;
  // A scan of whole pictures runs no detector: it loads none.
  if (!detector_options.whole_pictures_only) detector_options.whole_pictures_only = !subjects;
  ModelLoad models(cid, std::move(detector_options));
  // The walk records, or checks, which model files made the gallery's vectors, and
  // hashing the model file would hold the picture list back: it is read here beside
  // the walk, and the walk finds it read (a process reads each file once).
  const VectorKind kind = vector_kind_of(recognition_param);
  const auto digests = std::async(std::launch::async, [kind] {
    try {
      current_vector_identity(kind);
    } catch (const std::exception& e) {
      app_log().warning(std::string("the model files could not be hashed ahead of the walk: ") + e.what());
    }
  });

  ImageList list;
  if (listed) {
    models.start();
    for (const auto& p : *exception_list)
      if (p.is_string()) list.image_paths.push_back(p.get<std::string>());
    list.del_image = list.image_paths;
    list.image_count = static_cast<std::int64_t>(list.image_paths.size());
    list.skip_count = 0;
  } else {
    // A first scan reads every picture it finds; a rescan may find none to read, and
    // then loads no model.
    if (scan_or_in != kJobRescan) models.start();
    first_picture_to_read_ = [&models] { models.start(); };
    try {
      list = search_images_in_directory();
    } catch (...) {
      first_picture_to_read_ = nullptr;
      throw;
    }
    first_picture_to_read_ = nullptr;
  }
  console("get_feature_and_save_data: " + std::to_string(list.image_paths.size()) + " to read, " +
          std::to_string(list.del_image.size()) + " to delete first, " + std::to_string(list.image_count) +
          " found, " + std::to_string(list.skip_count) + " skipped");

  // Only a job that went through the whole gallery, and stored all it read, leaves
  // no vector of other models behind.
  const bool walked = !listed;
  const auto record_vectors_when_whole = [&] {
    const SaveEnd end = save_process.outcome().end;
    if (walked && list.whole && !stop_signal->is_set() && (end == SaveEnd::ByCount || end == SaveEnd::ByEndMarker))
      record_gallery_vectors(folder, recognition_param);
  };

  const std::int64_t processed_items = list.skip_count;
  const std::int64_t image_total = list.image_count;
  if (list.image_paths.empty()) {
    // Nothing to read is not nothing to do: what a run that ended early left (rows
    // whose vectors are not in the index yet, pictures gone since) is finished by the
    // save stage's index build, whose report ends the job.
    logger.info("no image found");
    progress_queue.put(status_report(kScanDoneText));
    save_process.start(stop_signal, features_output_queue, progress_queue, processed_items, image_total, {},
                       job_text(recognition_param, "folder"), feature_options.save,
                       first_full_report(recognition_param, processed_items, image_total));
    close();
    record_vectors_when_whole();
    return;
  }
  progress_queue.put(status_report(kRecognitionStartText));

  CustomDataset dataset(
      list.image_paths, subjects,
      subject_picture_need(cid, feature_options.detector.zhubao_detect.value_or(Settings::ZHUBAO_DETECT)));
  const int batch_size = feature_options.batch_size.value_or(
      subjects ? subject_scan_batch_size(used_memory_gb, detection_slots) : scan_batch_size(used_memory_gb, nets, true));
  console("used_memory_gb " + float_repr(used_memory_gb) + ", batch_size " + std::to_string(batch_size) +
          ", detection slots " + std::to_string(detection_slots));
  const int num_workers = feature_options.num_workers.value_or(
      subjects ? subject_reading_threads(detection_slots) : reading_threads_for_machine(processors, available_bytes));

  // The reading threads share one process: together they decode no more than the job's share.
  DecodeBudget& decodes = DecodeBudget::process();
  decodes.set_capacity(std::min(decodes.capacity(), scan_decode_budget_bytes(num_workers)));
  LoaderStop loader_stop(stop_signal);
  // The reading starts while the models load, which takes a while with a net for
  // every processor; a model that cannot be loaded ends the loader with the job.
  CustomDataLoader data_loader(std::move(dataset), batch_size, num_workers, false, loader_stop.flag());

  auto made = models.take();
  if (!made.ok) throw std::runtime_error("the models cannot be loaded: " + made.error);
  image_feature_detector = std::move(made.value);

  save_process.start(stop_signal, features_output_queue, progress_queue, processed_items, image_total, list.del_image,
                     job_text(recognition_param, "folder"), feature_options.save,
                     first_full_report(recognition_param, processed_items, image_total));

  try {
    progress_queue.put(first_full_report(recognition_param, processed_items, image_total));
    process_batches(data_loader);
  } catch (...) {
    // The save stage must still end, or the job would wait for it for ever.
    close();
    throw;
  }
  // Every batch is recognised: the nets (about 20 MiB each, one a processor) go before
  // the save stage's index build, which holds the gallery's vectors twice. Their
  // memory was taken on other threads than the build's, whose allocator would not
  // reuse it: it goes back to the system.
  image_feature_detector.reset();
  ::malloc_trim(0);
  close();
  record_vectors_when_whole();
  console("get_feature_and_save_data: all data handled, the save stage has ended");
}

}  // namespace pixorant
