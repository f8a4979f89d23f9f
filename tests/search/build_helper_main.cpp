// Runs one index build in a process of its own, as the save and rebuild processes do:
//   search_build_helper <key file> <img.db> <gallery folder> <gallery index> <all index>
// Exit code 0 when the build succeeded; the error text goes to standard error.

#include <cstdio>
#include <memory>
#include <string>

#include "core/settings.h"
#include "db/conn_pool.h"
#include "db/sqlite_sqlal.h"
#include "search/index_builder.h"

int main(int argc, char** argv) {
  using namespace pixorant;
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s KEYS DB GALLERY INDEX ALL_INDEX\n", argv[0]);
    return 2;
  }
  Settings::set_key_file(argv[1]);
  auto pool = std::make_shared<ConnPool>(argv[2], 2);
  std::string error;
  auto sql = SQLiteSQLAL::create(pool, &error);
  if (!sql) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 3;
  }
  IndexBuilder::Options o;
  o.index_path = argv[4];
  o.all_index_path = argv[5];
  o.del_thumbnail_path = [](const std::vector<std::string>&) {};
  ordered_json info = ordered_json::object();
  IndexBuilder b(*sql, argv[3], {}, info, {}, o);
  if (!b.ok()) {
    std::fprintf(stderr, "%s\n", b.error().c_str());
    return 1;
  }
  return 0;
}
