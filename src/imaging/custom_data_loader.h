#pragma once
// The batch loader: reads the pictures of a data set on reading threads of its own
// and hands them out in batches of `batch_size` readable pictures. Pictures that
// cannot be read take no place in a batch; they travel in the batch's `errors`.
//
//   CustomDataLoader loader(CustomDataset(paths, main_body), 12, 3, false, stop);
//   for (const BatchData& b : loader) { use(b); if (b.done) break; }
//
// Every picture ends in a batch or in `errors` unless the pass is stopped. A stop
// ends a waiting loader within about a second, also while a converter runs.

#include <atomic>
#include <cstddef>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "imaging/blocking_queue.h"
#include "imaging/custom_dataset.h"

namespace pixorant {

class AppLog;

// One batch, in the order the consumer reads it.
struct BatchData {
  // false: a full batch, more may follow. true: the last batch of the pass.
  bool done = false;
  std::vector<std::string> img_paths;         // readable pictures, in arrival order
  std::vector<cv::Mat> origin_img_datas;      // their RGB pictures, parallel to img_paths
  std::vector<cv::Mat> whole_img_datas;       // DatasetItem::whole_img of each, parallel to img_paths
  std::vector<cv::Mat> thumbnails;            // with subject detection their thumbnails, parallel; else empty
  cv::Mat batch;                              // n x 3 x S x S of the inputs' type; empty when n is 0
  std::vector<ScaleRatio> ratios;             // parallel to img_paths
  std::vector<cv::Size> picture_sizes;        // the files' own sizes (upright), parallel to img_paths
  std::vector<std::optional<FileStamp>> file_stamps;  // DatasetItem::file_stamp of each, parallel to img_paths
  std::map<std::string, std::string> errors;  // path -> why, for failures that arrived
};

// The scan job's stop event; the loader only reads it.
using StopSignal = std::shared_ptr<std::atomic<bool>>;

// A job: an item number, or nullopt as the end marker of one reading thread.
using LoaderJob = std::optional<std::size_t>;
struct LoaderItem {
  std::size_t index = 0;
  DatasetItem item;
};
using JobQueue = BlockingQueue<LoaderJob>;
using ResultQueue = BlockingQueue<LoaderItem>;

// Failure text of a picture the pass ended without reading.
inline constexpr const char* kNotReadText = "The picture was not read: the loader ended before reaching it";

class CustomDataLoader {
 public:
  // When it returns the reading threads run and every job is queued: without
  // `shuffle` the largest files first (by their size in bytes), files of the same
  // size in the list's order. A batch size below 1 counts as 1.
  explicit CustomDataLoader(CustomDataset dataset, int batch_size = 1, int num_workers = 0, bool shuffle = false,
                            StopSignal stop_signal = nullptr);
  ~CustomDataLoader();
  CustomDataLoader(const CustomDataLoader&) = delete;
  CustomDataLoader& operator=(const CustomDataLoader&) = delete;

  // Begins an iteration (batch_count back to 0).
  void begin_iteration() { batch_count_ = 0; }
  // The next batch, or nullopt when the iteration has ended.
  std::optional<BatchData> next_batch();

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = BatchData;
    using difference_type = std::ptrdiff_t;
    using pointer = const BatchData*;
    using reference = const BatchData&;
    iterator() = default;
    reference operator*() const { return *current_; }
    pointer operator->() const { return &*current_; }
    iterator& operator++() {
      current_ = loader_->next_batch();
      if (!current_) loader_ = nullptr;
      return *this;
    }
    bool operator==(const iterator& o) const { return loader_ == o.loader_; }

   private:
    friend class CustomDataLoader;
    explicit iterator(CustomDataLoader* l) : loader_(l) { ++*this; }
    CustomDataLoader* loader_ = nullptr;
    std::optional<BatchData> current_;
  };
  iterator begin() {
    begin_iteration();
    return iterator(this);
  }
  iterator end() { return iterator(); }

  // Stacks model inputs along a new first axis; an empty list gives an empty array.
  // Inputs of different shapes or types also give an empty array.
  static cv::Mat collate_fn(const std::vector<cv::Mat>& batch);

  // Ends the reading threads (a running converter is ended too) and waits for them.
  // Any number of calls is safe.
  void close();

  // The reading threads' body: starts `num_workers` threads running worker_job and
  // waits for them; then marks the result queue as having no more producers.
  static void manage_threads(JobQueue& input_queue, ResultQueue& data_queue, const CustomDataset& dataset,
                             int num_workers, const CancelCheck& cancel);
  // One reading thread: takes jobs until its end marker (or until the queues close)
  // and puts each item on the result queue, waiting while it is full.
  static void worker_job(JobQueue& job_queue, ResultQueue& result_queue, const CustomDataset& dataset,
                         const CancelCheck& cancel);

  const CustomDataset& dataset() const { return dataset_; }
  int batch_size() const { return batch_size_; }
  int num_workers() const { return num_workers_; }
  bool shuffle() const { return shuffle_; }
  const std::vector<std::size_t>& indices() const { return indices_; }
  std::size_t batch_count() const { return batch_count_; }
  std::size_t result_queue_capacity() const { return data_queue_.capacity(); }
  // True while the reading threads have not all ended.
  bool worker_alive() const;

 private:
  void _prepare_jobs();
  bool stop_requested() const { return stop_signal_ && stop_signal_->load(); }
  // Names every picture not seen yet in `errors` (the pass ends without them).
  void report_unseen(BatchData& out);
  BatchData finish(BatchData out, const std::vector<cv::Mat>& inputs);

  CustomDataset dataset_;
  int batch_size_;
  int num_workers_;
  bool shuffle_;
  StopSignal stop_signal_;
  AppLog* logger_;
  JobQueue input_queue_;
  ResultQueue data_queue_;
  std::vector<std::size_t> indices_;
  std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<bool> manager_running_{false};
  std::thread worker_process_;
  std::size_t batch_count_ = 0;
  std::vector<bool> seen_;
  bool closed_ = false;
};

}  // namespace pixorant
