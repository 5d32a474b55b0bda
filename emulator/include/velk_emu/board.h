// The board emulator, all of it: the memory map, the faults, the board model, its UDP server and
// the builder that makes boards. Each has its own header; this one includes them all.
#ifndef VELK_EMU_BOARD_H
#define VELK_EMU_BOARD_H

#include "velk_emu/board_builder.h"
#include "velk_emu/board_model.h"
#include "velk_emu/board_server.h"
#include "velk_emu/faults.h"
#include "velk_emu/memory_map.h"

#endif  // VELK_EMU_BOARD_H
