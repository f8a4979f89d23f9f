/*
 * Turns a fixed list of pictures into batches of model inputs: background threads read and decode
 * while one consumer gathers their results. The constructor orders the item numbers, starts a
 * managing thread and queues the jobs; the managing thread runs the readers, which carry each job
 * from the job queue through the data set to the bounded result queue. next_batch() takes results
 * from there, stacks the inputs and notes which pictures arrived, so that the rest can be named
 * when reading ends without them. next_batch() and close() belong to one consumer thread, since
 * the notes and the closed flag have no lock.
 */
#include "imaging/custom_data_loader.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <numeric>
#include <random>
#include <system_error>

#include "core/logger.h"

namespace pixorant {

namespace {

using namespace std::chrono_literals;

// A take waits in short steps so that a stop is seen within a fraction of a second.
constexpr std::chrono::milliseconds kPollStep = 100ms;

}  // namespace

// batch_size_ is declared before data_queue_, so it is already set when the result queue gets its
// capacity. With 12 pictures a batch, 24 results may wait there, which bounds the decoded pictures
// held in memory.
CustomDataLoader::CustomDataLoader(CustomDataset dataset, int batch_size, int num_workers, bool shuffle,
                                   StopSignal stop_signal)
    : dataset_(std::move(dataset)),
      batch_size_(std::max(1, batch_size)),
      num_workers_(std::max(0, num_workers)),
      shuffle_(shuffle),
      stop_signal_(std::move(stop_signal)),
      logger_(&Logger().get_logger()),
      input_queue_(0),
      data_queue_(2 * static_cast<std::size_t>(batch_size_)) {
  indices_.resize(dataset_.size());
  std::iota(indices_.begin(), indices_.end(), std::size_t{0});
  if (shuffle_) {
    std::mt19937_64 rng(std::random_device{}());
    std::shuffle(indices_.begin(), indices_.end(), rng);
  } else {
    // The largest files start first: the pictures that take longest to decode are
    // not left for the end, when the other reading threads would wait idle for them.
    // Files of the same size keep the list's order.
    std::vector<std::uintmax_t> bytes(indices_.size(), 0);
    // Sizes are read once before the sort, so the comparison stays consistent even if a file
    // changes meanwhile. A size that cannot be read counts as 0 and moves its file to the end.
    // Sizes 5, 9, 9 give the order 1, 2, 0.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      std::error_code ec;
      const std::uintmax_t n = std::filesystem::file_size(dataset_.img_files()[i], ec);
      bytes[i] = ec ? 0 : n;
    }
    std::stable_sort(indices_.begin(), indices_.end(), [&](std::size_t a, std::size_t b) { return bytes[a] > bytes[b]; });
  }
  // Indexed by item number, not by place in the reading order.
  seen_.assign(indices_.size(), false);

  manager_running_ = true;
  try {
    // The cancel check lives on this thread's stack and the readers hold only a reference to it,
    // which works because manage_threads joins them before it returns.
    worker_process_ = std::thread([this, cancelled = cancelled_] {
      const CancelCheck cancel = [cancelled] { return cancelled->load(); };
      manage_threads(input_queue_, data_queue_, dataset_, num_workers_, cancel);
      manager_running_ = false;
    });
  } catch (const std::system_error& e) {
    // No thread could be made: nothing is read and the pass ends with every picture
    // named in `errors`.
    logger_->error(std::string("CustomDataLoader: cannot start reading threads: ") + e.what());
    manager_running_ = false;
    // Without this mark next_batch() would go on waiting for results that nobody makes.
    data_queue_.set_producers_done();
  }
  _prepare_jobs();
}

// The threads use the queues and the data set by reference, so they must be joined before those
// members are destroyed.
CustomDataLoader::~CustomDataLoader() { close(); }

// The end markers go in after the jobs, one for each reader, and a reader leaves at its first
// marker. Ten pictures and 3 readers make 13 entries.
void CustomDataLoader::_prepare_jobs() {
  for (std::size_t i : indices_) input_queue_.put(LoaderJob(i));
  for (int i = 0; i < num_workers_; ++i) input_queue_.put(LoaderJob());
}

bool CustomDataLoader::worker_alive() const { return manager_running_.load(); }

void CustomDataLoader::manage_threads(JobQueue& input_queue, ResultQueue& data_queue, const CustomDataset& dataset,
                                      int num_workers, const CancelCheck& cancel) {
  std::vector<std::thread> threads;
  for (int i = 0; i < num_workers; ++i) {
    try {
      threads.emplace_back(&CustomDataLoader::worker_job, std::ref(input_queue), std::ref(data_queue),
                           std::cref(dataset), std::cref(cancel));
    } catch (const std::system_error&) {
      break;  // fewer threads; their end markers stay queued unused
    }
  }
  for (auto& t : threads) t.join();
  // Set only after the joins: earlier, next_batch() could find the queue empty and end the pass
  // while a reader still holds a finished picture.
  data_queue.set_producers_done();
}

void CustomDataLoader::worker_job(JobQueue& job_queue, ResultQueue& result_queue, const CustomDataset& dataset,
                                  const CancelCheck& cancel) {
  for (;;) {
    std::optional<LoaderJob> job = job_queue.take();
    if (!job || !*job) return;  // queue closed, or this thread's end marker
    LoaderItem entry;
    entry.index = **job;
    try {
      std::optional<DatasetItem> item = dataset.get_item(entry.index, cancel);
      if (item) {
        entry.item = std::move(*item);
      } else {
        entry.item.error = "no picture with this number";
      }
    } catch (...) {
      // get_item reports its own failures; this only guards against memory running out
      // while building the report.
      entry.item = DatasetItem{};
      // The report starts from an empty item, so the path must be set again: next_batch() files
      // errors under it.
      if (entry.index < dataset.size()) entry.item.img_path = dataset.img_files()[entry.index];
      entry.item.error = "MemoryError";
    }
    if (!result_queue.put(std::move(entry))) return;
  }
}

// Twelve inputs of 3 x 224 x 224 in CV_32F give a 12 x 3 x 224 x 224 array, filled in steps of
// 602112 bytes.
cv::Mat CustomDataLoader::collate_fn(const std::vector<cv::Mat>& batch) {
  if (batch.empty()) return cv::Mat();
  const cv::Mat& first = batch.front();
  std::vector<int> dims;
  dims.push_back(static_cast<int>(batch.size()));
  for (int d = 0; d < first.dims; ++d) dims.push_back(first.size[d]);
  // The copies below use the first input's byte count, so an input of another shape or type must
  // be turned away before any copying.
  for (const cv::Mat& m : batch)
    if (m.type() != first.type() || m.dims != first.dims || !std::equal(m.size.p, m.size.p + m.dims, first.size.p))
      return cv::Mat();
  cv::Mat out(static_cast<int>(dims.size()), dims.data(), first.type());
  const std::size_t bytes = first.total() * first.elemSize();
  uchar* dst = out.data;
  for (const cv::Mat& m : batch) {
    const cv::Mat packed = m.isContinuous() ? m : m.clone();
    std::memcpy(dst, packed.data, bytes);
    dst += bytes;
  }
  return out;
}

// The flag is raised first so that a running read can give up, then the queues are closed to
// release waiting threads. The join comes last, as it would otherwise wait for threads that
// nothing has told to end.
void CustomDataLoader::close() {
  if (closed_) return;
  closed_ = true;
  cancelled_->store(true);
  input_queue_.close();
  data_queue_.close();
  if (worker_process_.joinable()) worker_process_.join();
}

// Marking each picture as seen keeps a second call from naming it again. Errors are keyed by path,
// so a path listed twice gets one entry.
void CustomDataLoader::report_unseen(BatchData& out) {
  for (std::size_t i : indices_) {
    if (seen_[i]) continue;
    seen_[i] = true;
    out.errors[dataset_.img_files()[i]] = kNotReadText;
  }
}

BatchData CustomDataLoader::finish(BatchData out, const std::vector<cv::Mat>& inputs) {
  out.batch = collate_fn(inputs);
  return out;
}

// Only full batches are counted. With 25 readable pictures and batches of 12, the third call still
// passes the check (24 < 25) and returns one picture with `done` set; with 24 the third call
// returns nullopt and no batch has `done` set. A `done` batch does not raise the count, so the
// caller must stop there.
std::optional<BatchData> CustomDataLoader::next_batch() {
  BatchData out;
  std::vector<cv::Mat> inputs;
  if (stop_requested()) {
    close();
    return std::nullopt;
  }
  if (batch_count_ * static_cast<std::size_t>(batch_size_) >= dataset_.size()) {
    close();
    return std::nullopt;
  }
  const std::size_t want = static_cast<std::size_t>(batch_size_);
  inputs.reserve(want);
  out.img_paths.reserve(want);
  out.origin_img_datas.reserve(want);
  out.whole_img_datas.reserve(want);
  if (dataset_.main_body()) out.thumbnails.reserve(want);
  out.ratios.reserve(want);
  out.picture_sizes.reserve(want);
  out.file_stamps.reserve(want);
  while (inputs.size() < want) {
    std::optional<LoaderItem> got;
    try {
      got = data_queue_.take_for(kPollStep);
      // The producers' mark is tested before the size: once it is set nothing more is added, so an
      // empty queue is then final.
      if (!got) {
        // The reading threads have all ended and everything they made was taken.
        if (closed_ || data_queue_.closed() || (data_queue_.producers_done() && data_queue_.size() == 0)) {
          close();
          out.done = true;
          report_unseen(out);
          return finish(std::move(out), inputs);
        }
        // A stop while waiting ends the pass with what has been gathered; pictures
        // not reached are not failures, so they are not reported.
        if (stop_requested()) {
          close();
          out.done = true;
          return finish(std::move(out), inputs);
        }
        continue;
      }
      // Noted before the outcome is looked at, so a failed picture is not named a second time as
      // unread.
      seen_[got->index] = true;
      DatasetItem& it = got->item;
      if (it.failed()) {
        out.errors[it.img_path] = it.error;
        continue;
      }
      // Room was reserved above, so the appends cannot fail half-way.
      inputs.push_back(std::move(it.img));
      out.origin_img_datas.push_back(std::move(it.origin_img));
      out.whole_img_datas.push_back(std::move(it.whole_img));
      if (dataset_.main_body()) out.thumbnails.push_back(std::move(it.thumbnail));
      // Copied, not moved: the out-of-memory handler below still needs the path to name the
      // picture.
      out.img_paths.push_back(it.img_path);
      out.ratios.push_back(it.r.value_or(ScaleRatio(1.0)));
      out.picture_sizes.push_back(it.picture_size);
      out.file_stamps.push_back(it.file_stamp);
    } catch (const std::bad_alloc&) {
      logger_->error("CustomDataLoader.__next__: MemoryError");
      // Cuts the parallel lists back to their shortest length, so that an index means the same
      // picture in each. If adding the fifth path fails, the inputs already number 5 and the paths
      // 4, so all go back to 4. Thumbnails stay out of the minimum because the list is empty
      // without subject detection and would make it 0.
      const std::size_t n = std::min({inputs.size(), out.origin_img_datas.size(), out.whole_img_datas.size(),
                                      out.img_paths.size(), out.ratios.size(), out.picture_sizes.size(),
                                      out.file_stamps.size()});
      inputs.resize(n);
      out.origin_img_datas.resize(n);
      out.whole_img_datas.resize(n);
      if (out.thumbnails.size() > n) out.thumbnails.resize(n);
      out.img_paths.resize(n);
      out.ratios.resize(n);
      out.picture_sizes.resize(n);
      out.file_stamps.resize(n);
      if (got) {
        try {
          out.errors[got->item.img_path] = "MemoryError";
        } catch (...) {
        }
      }
    } catch (const std::exception& e) {
      logger_->error(std::string("CustomDataLoader.__next__: ") + e.what());
      out.done = true;
      report_unseen(out);
      return finish(std::move(out), inputs);
    }
  }
  ++batch_count_;
  return finish(std::move(out), inputs);
}

}  // namespace pixorant
