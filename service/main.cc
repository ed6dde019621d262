/*
 * Passes the command line to ServiceMain and returns its result as exit code.
 */
#include "service/service.h"

int main(int argc, char** argv) { return vyr::ServiceMain(argc, argv); }
