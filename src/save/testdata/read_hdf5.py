# An independent reader of the HDF5 files of the HDF5 saver, with h5py.
# Prints JSON: the root attributes (name, value and type, in the order h5py
# lists them) and every group and dataset below the root by path. A dataset
# gives its dtype (for compounds the member names, offsets and item size), shape,
# maximum shape, layout, chunk shape, filter count and values (NaN as null,
# infinities as the texts inf and -inf);
# one-element compound datasets also give their stored bytes in hexadecimal.
import json
import math
import sys

import h5py
import numpy as np

LAYOUTS = {h5py.h5d.COMPACT: 'compact', h5py.h5d.CONTIGUOUS: 'contiguous', h5py.h5d.CHUNKED: 'chunked'}


def plain(value):
    if isinstance(value, bytes):
        return value.decode('utf-8')
    if isinstance(value, np.void):
        return {name: plain(value[name]) for name in value.dtype.names}
    if isinstance(value, np.ndarray):
        return [plain(v) for v in value]
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and math.isnan(value):
        return None
    if isinstance(value, float) and math.isinf(value):
        return 'inf' if value > 0 else '-inf'
    return value


def type_text(type_id):
    if isinstance(type_id, h5py.h5t.TypeStringID):
        width = 'vlen' if type_id.is_variable_str() else str(type_id.get_size())
        cset = 'utf8' if type_id.get_cset() == h5py.h5t.CSET_UTF8 else 'ascii'
        return 'string-%s-%s' % (width, cset)
    return str(type_id.dtype)


def attributes(obj):
    result = []
    for name in obj.attrs:
        attr_id = h5py.h5a.open(obj.id, name.encode())
        result.append([name, plain(obj.attrs[name]), type_text(attr_id.get_type())])
    return result


def dataset(ds):
    plist = ds.id.get_create_plist()
    info = {
        'kind': 'dataset',
        'shape': list(ds.shape),
        'maxshape': [m if m is not None else 'unlimited' for m in ds.maxshape],
        'layout': LAYOUTS.get(plist.get_layout(), 'other'),
        'chunks': list(ds.chunks) if ds.chunks else None,
        'filters': plist.get_nfilters(),
        'type': type_text(ds.id.get_type()),
        'attrs': attributes(ds),
    }
    if ds.dtype.names is not None:
        info['members'] = [[name, ds.dtype.fields[name][1], type_text(ds.id.get_type().get_member_type(i))]
                           for i, name in enumerate(ds.dtype.names)]
        info['itemsize'] = ds.dtype.itemsize
        info['values'] = [plain(v) for v in ds[()]]
        if ds.shape == (1,) and info['layout'] == 'contiguous':
            offset = ds.id.get_offset()
            size = ds.id.get_storage_size()
            with open(ds.file.filename, 'rb') as f:
                f.seek(offset)
                info['stored'] = f.read(size).hex()
    elif h5py.check_string_dtype(ds.dtype) is not None:
        info['values'] = [plain(v) for v in np.asarray(ds.asstr()[()]).ravel()] if ds.size else []
        if len(ds.shape) == 2:
            info['values'] = [info['values'][r * ds.shape[1]:(r + 1) * ds.shape[1]] for r in range(ds.shape[0])]
    else:
        info['values'] = plain(ds[()]) if ds.size else [[] for _ in range(ds.shape[0])] if len(ds.shape) == 2 else []
    return info


with h5py.File(sys.argv[1], 'r') as f:
    objects = {}

    def visit(name, obj):
        path = '/' + name
        if isinstance(obj, h5py.Dataset):
            objects[path] = dataset(obj)
        else:
            objects[path] = {'kind': 'group', 'attrs': attributes(obj)}

    f.visititems(visit)
    print(json.dumps({'attrs': attributes(f), 'objects': objects}))
