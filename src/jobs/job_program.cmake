# The name of this build, compiled into the engine and written beside the job
# program: the window starts jobs from the job program only when the two agree.
target_sources(pixorant_jobs PRIVATE job_program.cpp job_program.h)
string(TIMESTAMP PIXORANT_JOB_BUILD_TIME "%Y%m%d%H%M%S" UTC)
string(RANDOM LENGTH 12 PIXORANT_JOB_BUILD_TAG)
set(PIXORANT_JOB_BUILD "${PIXORANT_JOB_BUILD_TIME}-${PIXORANT_JOB_BUILD_TAG}")
set_source_files_properties(job_program.cpp PROPERTIES COMPILE_DEFINITIONS "PIXORANT_JOB_BUILD=\"${PIXORANT_JOB_BUILD}\"")
file(GENERATE OUTPUT ${PIXORANT_INSTALL_DIR}/Lumivane-jobs.build CONTENT "${PIXORANT_JOB_BUILD}\n")
