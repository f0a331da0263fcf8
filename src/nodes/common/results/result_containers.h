#pragma once
// The node containers whose elements are whole records rather than samples: the KVT family's result vectors,
// error records reported by the server and signal grids.
//
// They are instances of VxData<T> and behave as every container does; what differs is only the element: a
// record is taken, copied and placed whole, never averaged or interpolated, its numeric reading is NaN, and
// it is never reported as an invalid entry. Copies of vector records share their payload buffers.

#include "nodes/common/results/kvt_containers.h"
#include "nodes/common/results/record_containers.h"
