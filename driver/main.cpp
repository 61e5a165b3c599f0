/*
 * Passes the command line on; snipx_main's result becomes the exit status.
 */
#include "driver/snipx.h"

int main(int argc, char** argv) { return snipx_main(argc, argv); }
