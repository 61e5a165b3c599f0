#pragma once

// The whole run of snipx over the command-line words; returns the exit status.
int snipx_main(int argc, char** argv);
