#pragma once
// Test streams of the scalable decoder, made from an ordinary H.264 Annex B
// stream (libx264's, CAVLC or CABAC, frames only, picture order count type
// 2): the stream is kept unit for unit as its base layer, and upper layers
// are added around it:
//   - a subset SPS after every SPS and a PPS after every PPS, one of each
//     per upper layer, and after each group of PPSs a scalability
//     information SEI listing every layer at every temporal id written;
//   - a prefix NAL unit in front of every base slice;
//   - after the base slices of each picture, coded slice extensions of each
//     upper layer: skipped slices (slice_skip_flag), or CAVLC slices whose
//     macroblocks take the slice defaults (base mode, no mb_type) with
//     coded_block_pattern 0.
// An upper layer is either dyadic (twice the width and height of the layer
// below, dependency_id + 1) or of the same size (quality_id + 1); its
// cropping is the base layer's, scaled alike. Upper
// pictures mirror the base picture: an IDR gives EI slices with idr_flag, a
// P picture EP slices over as many references, frame_num and nal_ref_idc
// are the base picture's.
//
// The added units use parameter set ids above the stream's own, so that a
// reader can take them out again and get the stream back byte for byte.
#include <cstdint>
#include <string>
#include <vector>

struct QelSvcLayerRecipe
{
    bool dyadic = true;                  // else the same size (a quality layer)
    bool skipSlices = true;              // else CAVLC slices of base-mode macroblocks
    uint32_t slices = 1;                 // slices per picture, split at macroblock rows
    uint8_t interLayerDeblockingIdc = 0; // disable_inter_layer_deblocking_filter_idc, 0..6
    int8_t interLayerAlphaDiv2 = 0;      // -6..6
    int8_t interLayerBetaDiv2 = 0;       // -6..6
    bool constrainedIntraResampling = false;
    bool residualPrediction = false; // default_residual_prediction_flag of EP slices
    bool levelPrediction = false;    // seq_tcoeff_level_prediction_flag
    uint8_t deblockingIdc = 0;       // disable_deblocking_filter_idc of the layer's slices, 0..6
    uint8_t qp = 26;                 // slice QP
};

struct QelSvcStreamRecipe
{
    std::vector<QelSvcLayerRecipe> layers; // upper layers, lowest first (1..5)
    // temporal_id of access unit n is temporalIds[n % size] (empty: all 0).
    std::vector<uint8_t> temporalIds;
};

// Parses the command-line form of a recipe: upper layers separated by '/',
// each a comma-separated list whose first item is "d" (dyadic) or "s" (same
// size), then any of "skip", "cavlc", "slices=N", "ild=N", "ila=N", "ilb=N",
// "cir", "rp", "tlp", "dbk=N", "qp=N"; then optionally "@t=0.1.2" (temporal
// ids). Example: "d,skip,ild=2,ila=-3/s,cavlc,rp@t=0.1". false with a reason
// in error.
bool QelSvcStreamRecipeParse(const std::string& text, QelSvcStreamRecipe* recipe,
                             std::string* error);

// Writes the scalable stream made from avc (an Annex B stream) into out.
// false with a reason in error for a stream or recipe it cannot extend.
bool QelSvcStreamWrite(const std::vector<uint8_t>& avc, const QelSvcStreamRecipe& recipe,
                       std::vector<uint8_t>* out, std::string* error);

// The parameter set ids QelSvcStreamWrite gives the upper layers of avc:
// upper layer k (from 0) has subset SPS firstSubsetSpsId + k and PPS
// firstPpsId + k, one above the largest SPS and PPS id of avc. Its only
// other added units are the scalability SEI (payload type 24), prefix units
// (14), subset SPSs (15) and slice extensions (20). false when avc has no
// SPS or no PPS.
bool QelSvcStreamAddedIds(const std::vector<uint8_t>& avc, uint32_t* firstSubsetSpsId,
                          uint32_t* firstPpsId);
