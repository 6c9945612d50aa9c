#ifndef ZENTOA_VCON_SINK_H
#define ZENTOA_VCON_SINK_H

// Receiver of the data of a virtual connection (a logical channel inside SOUP
// or over the bubble transport).
class VconSink {
public:
    virtual void OnVconRecv(int id, void *data, unsigned long length) { (void)id, (void)data, (void)length; }

protected:
    ~VconSink() = default;  // never deleted through this interface
};

#endif
