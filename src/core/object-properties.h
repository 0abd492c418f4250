/*
 * Reading and writing one property of one object, from the cache where it holds the value
 * (object-properties.cpp).
 */
#ifndef TARVO_OBJECT_PROPERTIES_H
#define TARVO_OBJECT_PROPERTIES_H

#include <stdint.h>

#include "tarvo.h"

/* Property accessors: the value from the property cache when it holds the (object, property)
   pair, else from the device. On a refused read one PTP error pair goes to the error stack and
   the default (NULL for texts) comes back. Texts are new malloc'ed copies. */
char *get_string_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id);
uint64_t get_u64_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint64_t const value_default);
uint32_t get_u32_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint32_t const value_default);
uint16_t get_u16_from_object(TARVO_mtpdevice_t *device, uint32_t const object_id,
                             uint16_t const attribute_id, uint16_t const value_default);
/* Property setters: 0 on success, non-zero on failure (with an error stack entry unless the
   device or text is NULL). They do not touch the cache; call update_metadata_cache after. */
int set_object_string(TARVO_mtpdevice_t *device, uint32_t const object_id,
                      uint16_t const attribute_id, char const *const string);
int set_object_u32(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint32_t const value);
int set_object_u16(TARVO_mtpdevice_t *device, uint32_t const object_id, uint16_t const attribute_id,
                   uint16_t const value);

#endif /* TARVO_OBJECT_PROPERTIES_H */
