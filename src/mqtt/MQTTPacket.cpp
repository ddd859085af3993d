/*
 * Turns received wire bytes into packet records and reads their fields in order.
 * MQTTMakeReceivedPacket takes over the bytes, and a CMQTTReader then walks them, with
 * SkipRemainingLength placing it after the fixed header. A failed read sets m_failed, so callers
 * check Failed() once after several reads.
 */
#include "mqtt/MQTTPacket.h"

#include <cstdarg>
#include <new>

void MQTTLog(IIOLogger* logger, const char* format, ...)
{
    if (logger == nullptr)
        return;
    va_list args;
    va_start(args, format);
    LogV(logger, LOG_DRIVER, format, args);
    va_end(args);
}

MQTTPacketPtr MQTTMakeReceivedPacket(CBuffer& wire, uint32_t now, uint32_t connection)
{
    MQTTPacketPtr packet(new (std::nothrow) CMQTTPacket);
    if (!packet)
        return nullptr;
    packet->buffer.Swap(wire);
    // An empty image gives header 0, whose type matches no packet type.
    packet->header = packet->buffer.IsEmpty() ? 0 : packet->buffer.Data()[0];
    packet->stamp = now;
    packet->connection = connection;
    return packet;
}

void CMQTTReader::Fail()
{
    m_failed = true;
    // Parking at the end makes every later read fail as well.
    m_position = m_buffer.Length();
}

void CMQTTReader::SkipRemainingLength()
{
    // Position 1 is the first length byte, so the bytes 0x80 0x01 leave the position at 3.
    m_position = 1;
    for (int i = 0; i < 4; ++i)
    {
        if (AtEnd())
        {
            Fail();
            return;
        }
        if ((m_buffer.Data()[m_position++] & 0x80) == 0)
            return;
    }
}

uint8_t CMQTTReader::ReadByte()
{
    if (AtEnd())
    {
        Fail();
        return 0;
    }
    return m_buffer.Data()[m_position++];
}

uint16_t CMQTTReader::ReadU16()
{
    // With length 5 and position 4, the sum 4+1 >= 5 fails because the second byte is missing.
    if (uint64_t(m_position) + 1 >= m_buffer.Length())
    {
        m_failed = true;
        return 0;
    }
    const uint8_t* p = m_buffer.Data() + m_position;
    m_position += 2;
    return uint16_t((p[0] << 8) | p[1]);
}

std::string CMQTTReader::ReadString()
{
    const uint32_t before = m_position;
    const uint16_t length = ReadU16();
    // Only a failed ReadU16 leaves the position unmoved.
    if (m_position == before)
    {
        Fail();
        return {};
    }
    // A length that runs past the end keeps only the bytes that are there: padding the text
    // would invent bytes the peer never sent.
    const uint32_t available = Remaining();
    const uint32_t take = length <= available ? length : available;
    std::string text(reinterpret_cast<const char*>(Current()), take);
    m_position += take;
    if (take < length)
        Fail();
    return text;
}

uint16_t MQTTReadPacketId(const CMQTTPacket& packet)
{
    CMQTTReader reader(packet.buffer);
    reader.SkipRemainingLength();
    return reader.ReadU16();
}
