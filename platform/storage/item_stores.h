// Host table 374 of the stand-in: the item-store services, forwarded to the
// item-store module's table 375 (see host/item_store_services.h for the routines).
#pragma once
