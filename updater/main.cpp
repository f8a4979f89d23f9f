// Entry of the updater (updater/entry.cpp says what a run does).
#include "updater/entry.h"

int main(int argc, char** argv) { return pixorant::updater::run_updater(argc, argv); }
