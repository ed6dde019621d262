// vyr_ls on FasterTimings(): for the scenarios that need the service as a
// process of its own (one whose threads a test holds) without waiting out
// the product's timings.
#include "service/service.h"
#include "tests/faster_timings.h"

int main(int argc, char** argv) { return vyr::ServiceMain(argc, argv, vyr::test::FasterTimings()); }
