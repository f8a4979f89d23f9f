// Test helper: takes the single-instance lock at argv[1], prints "locked" (or
// "failed <error>") and holds it until killed or until its input ends.
#include <QCoreApplication>

#include <iostream>
#include <string>

#include "platform/single_instance.h"

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc < 2) return 2;
  pixorant::platform::SingleInstanceLock lock(QString::fromLocal8Bit(argv[1]));
  if (lock.acquire() != pixorant::platform::SingleInstanceLock::Outcome::Acquired) {
    std::cout << "failed " << lock.error_code() << std::endl;
    return 1;
  }
  std::cout << "locked" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
