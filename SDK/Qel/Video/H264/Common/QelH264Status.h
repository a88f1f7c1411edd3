#pragma once
// Outcome codes of the H.264 codec: the syntax layer, the encoder, the decoder
// and the plug-ins all report through this one table. The numbers appear in
// log lines ("%s (Err #%d)") and in the codec's interfaces, so they never
// change; 0 is success, every other code a failure whose severity the caller
// decides.
#include <cstdint>

enum QelH264Status : int32_t
{
    QEL_H264_STATUS_Success = 0,
    QEL_H264_STATUS_InvalidValue = 1,
    QEL_H264_STATUS_GeneralError = 2,
    QEL_H264_STATUS_MemoryAllocationError = 3,
    QEL_H264_STATUS_OutputBufferCallbackMemoryError = 4,
    QEL_H264_STATUS_InvalidCodec = 5,
    QEL_H264_STATUS_InvalidSpatialLayer = 6,
    QEL_H264_STATUS_InvalidQualityLayer = 7,
    QEL_H264_STATUS_InvalidTemporalLayer = 8,
    QEL_H264_STATUS_InvalidSpatialQualityLayer = 9,
    QEL_H264_STATUS_SpsNotAssignedYet = 10,
    QEL_H264_STATUS_DataBufferSizeTooSmall = 11,
    QEL_H264_STATUS_PpsDataBufferTooSmall = 12,
    QEL_H264_STATUS_InvalidSize = 13,
    QEL_H264_STATUS_TemporalModeMismatch = 14,
    QEL_H264_STATUS_MissingReferenceFrame = 15,
    QEL_H264_STATUS_NoFrameListBuffer = 16,
    QEL_H264_STATUS_SpsChanged = 17,
    QEL_H264_STATUS_NoInitialParameter = 18,
    QEL_H264_STATUS_MissingBaseLayer = 19,
    QEL_H264_STATUS_IncompleteNalUnit = 20,
    QEL_H264_STATUS_InvalidNalByte = 21,
    QEL_H264_STATUS_UnsupportedNalType = 22,
    QEL_H264_STATUS_TooManyStartCodeEmulations = 23,
    QEL_H264_STATUS_UnsupportedSliceType = 24,
    QEL_H264_STATUS_PossibleDuplicateSlice = 25,
    QEL_H264_STATUS_InvalidSliceHeader = 26,
    QEL_H264_STATUS_InvalidSpsId = 27,
    QEL_H264_STATUS_InvalidPpsId = 28,
    QEL_H264_STATUS_UnsupportedSps = 29,
    QEL_H264_STATUS_UnsupportedPps = 30,
    QEL_H264_STATUS_UnsupportedMbMode = 31,
    QEL_H264_STATUS_UnsupportedPredictionType = 32,
    QEL_H264_STATUS_InvalidBitstream = 33,
    QEL_H264_STATUS_BitstreamTooLarge = 34,
    QEL_H264_STATUS_InvalidQp = 35,
    QEL_H264_STATUS_IllegalDependency = 36,
    QEL_H264_STATUS_InvalidTemporalMode = 37,
    QEL_H264_STATUS_UnsupportedRateControl = 38,
    QEL_H264_STATUS_InvalidMeSearchAccuracy = 39,
    QEL_H264_STATUS_InvalidMeSearchRange = 40,
    QEL_H264_STATUS_InvalidHierarchicalMe = 41,
    QEL_H264_STATUS_UnsupportedSpatialScalability = 42,
    QEL_H264_STATUS_CannotConceal = 43,
    QEL_H264_STATUS_CannotConcealIdr = 44,
    QEL_H264_STATUS_NoBaseImageForSingleLoop = 45,
    QEL_H264_STATUS_InvalidIntraRefreshCycle = 46,
    QEL_H264_STATUS_UnsupportedSei = 47,
    QEL_H264_STATUS_SeiNumTooLarge = 48,
    QEL_H264_STATUS_InvalidSeiBitstream = 49,
    QEL_H264_STATUS_PrefixNalExtensionUnsupported = 50,
    QEL_H264_STATUS_DecoderThreadsBusy = 51,
    QEL_H264_STATUS_UnsupportedResolution = 52,
    QEL_H264_STATUS_SpsChangeOnlyAtIdr = 53,
    QEL_H264_STATUS_MotionCompensationError = 54,
    QEL_H264_STATUS_DecodedImageBufferReset = 55,
    QEL_H264_STATUS_NoDecodedImage = 56,
    QEL_H264_STATUS_CannotConcealAnymore = 57,
    QEL_H264_STATUS_UnsupportedCodecVersion = 58,
    QEL_H264_STATUS_CannotConcealSimulcastEnhancement = 59,
    QEL_H264_STATUS_UnknownError = 60,
    QEL_H264_STATUS_ResolutionMismatch = 61,
};

// Outcome of parsing a sequence parameter set.
enum QelH264SpsStatus : int32_t
{
    QEL_H264_SPS_STATUS_Ok = 0,
    QEL_H264_SPS_STATUS_InvalidSpsId = 1,
    QEL_H264_SPS_STATUS_UnsupportedChromaFormat = 2,
    QEL_H264_SPS_STATUS_UnsupportedLumaBitDepth = 3,
    QEL_H264_SPS_STATUS_UnsupportedChromaBitDepth = 4,
    QEL_H264_SPS_STATUS_TransformBypass = 5,
    QEL_H264_SPS_STATUS_ScalingMatrix = 6,
    QEL_H264_SPS_STATUS_MaxFrameNumTooLarge = 7,
    QEL_H264_SPS_STATUS_FieldCoding = 8,
    QEL_H264_SPS_STATUS_UnsupportedProfile = 9,
    QEL_H264_SPS_STATUS_UnsupportedExtendedSpatialScalability = 10,
    QEL_H264_SPS_STATUS_UnsupportedAdditionalExtension2 = 11,
    QEL_H264_SPS_STATUS_GeneralError = 12,
};

// The static text of a status; any value outside the table, negative ones
// included, gives "Unknown error". Pure, callable from any thread.
const char* QelH264StatusGetString(int32_t status);
const char* QelH264SpsStatusGetString(int32_t status);
